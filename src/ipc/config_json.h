// The JSON form in which the configuration records travel inside IPC messages. Writers
// append compact objects; readers are lenient like the file loaders (a missing or wrongly
// typed member leaves its field at the default) but refuse a repeated member, a record
// that is neither object nor array, an over-long array, a bad pair and a bad proxy value.
// Pure functions; any thread.
#pragma once

#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <utility>

#include "libs/zel_common/src/config_records.h"
#include "src/ipc/json_reader.h"

namespace libquorvane::ipc {

// "id" is left out when empty; every other member is always written, in field order.
void serialize_config_json(std::string& out, const zel_common::config::Config& config);
void serialize_config2_json(std::string& out, const zel_common::config::Config2& config2);
// null when there is none, else the object with all three members.
void serialize_socks5_server_option(std::string& out,
                                    const std::optional<zel_common::config::Socks5Server>& socks);

// Each reader takes the source positioned at the value; objects or arrays of field values.
tl::expected<zel_common::config::Config, DataJsonError> config_from_json(JsonSource& src);
tl::expected<zel_common::config::Config2, DataJsonError> config2_from_json(JsonSource& src);
// null gives none; an object or array a record; any other value fails.
tl::expected<std::optional<zel_common::config::Socks5Server>, DataJsonError>
socks5_server_from_json(JsonSource& src);
// An array of exactly the `Config` and the `Config2`.
tl::expected<std::pair<zel_common::config::Config, zel_common::config::Config2>, DataJsonError>
sync_config_from_json(JsonSource& src);

}  // namespace libquorvane::ipc
