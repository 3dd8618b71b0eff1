// Whether the configuration is synchronised from a server. This service never turns it on;
// it only decides, with the custom-client test, whether "hide_cm" is answered.
#pragma once

namespace libquorvane::zels_http::sync {

// False in this service.
bool get_sync_flag();

}  // namespace libquorvane::zels_http::sync
