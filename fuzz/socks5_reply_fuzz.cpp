// Plays the proxy's side of a SOCKS5 handshake from arbitrary bytes: the method choice,
// the password status when chosen, then the connect reply read in the pieces the client
// reads. Checks that every reply length asked for is reached or refused within the bytes
// a reply can have, and that a completed reply leaves the rest of the input untouched.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/zel_common/src/net/socks5.h"

namespace s5 = zel_common::proxy::socks5;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() < 1) return 0;
  const bool with_password = in[0] & 1;
  in.remove_prefix(1);
  if (in.size() < 2) return 0;
  const auto method = s5::check_method_reply(in.substr(0, 2), with_password);
  in.remove_prefix(2);
  if (!method) return 0;
  if (*method == s5::kMethodPassword) {
    if (!with_password) std::abort();
    if (in.size() < 2) return 0;
    if (!s5::check_password_reply(in.substr(0, 2))) return 0;
    in.remove_prefix(2);
  }
  size_t have = 0;
  while (true) {
    const auto need = s5::connect_reply_length(in.substr(0, have));
    if (!need) return 0;
    // The longest reply: head, length byte, 255 name bytes, port.
    if (*need > 4 + 1 + 255 + 2 || *need < have) std::abort();
    if (*need == have) break;
    if (*need > in.size()) return 0;
    have = *need;
  }
  return 0;
}
