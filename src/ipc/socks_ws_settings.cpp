#include "src/ipc/socks_ws_settings.h"

#include <sys/stat.h>

#include "libs/zel_common/src/config/config_paths.h"
#include "libs/zel_common/src/config/options.h"
#include "libs/zel_common/src/config/proxy_settings.h"
#include "src/ipc/connection.h"

namespace libquorvane::ipc {

namespace asio = boost::asio;
namespace cfg = zel_common::config;

namespace {

constexpr std::string_view kAllowWebsocket = "allow-websocket";

// A link there could point our connect at any socket of the machine.
bool socket_file_is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The answer of a trusted main application, or none.
asio::awaitable<std::optional<SocksWsPair>> ask_main_app(std::string path,
                                                         const platform::Platform& platform) {
  if (socket_file_is_link(path)) co_return std::nullopt;
  // The connect refuses a listener running as anyone but root, us or the console user; an
  // untrusted peer gets no request and counts as one that did not answer.
  auto conn = co_await connect_ipc_path(kSocksWsConnectMs, std::move(path), platform);
  if (!conn) co_return std::nullopt;
  const Data request{Data::SocksWs{std::nullopt}};
  if (!co_await connection_send(*conn, request)) co_return std::nullopt;
  auto reply = co_await connection_next_timeout(*conn, kSocksWsReplyMs);
  if (!reply || !reply->has_value()) co_return std::nullopt;
  auto* socks_ws = std::get_if<Data::SocksWs>(&(*reply)->value);
  if (socks_ws == nullptr || !socks_ws->value) co_return std::nullopt;
  co_return std::move(*socks_ws->value);
}

}  // namespace

SocksWsPair local_socks_ws_settings(cfg::ConfigStore& store) {
  return {cfg::get_socks(store), cfg::get_option(kAllowWebsocket, store)};
}

asio::awaitable<SocksWsPair> request_socks_ws_settings_at(std::string path,
                                                          cfg::ConfigStore& store,
                                                          const platform::Platform& platform) {
  auto answer = co_await ask_main_app(std::move(path), platform);
  if (!answer) co_return local_socks_ws_settings(store);
  cfg::set_socks(answer->first, store);
  cfg::set_option(std::string(kAllowWebsocket), answer->second, store);
  co_return std::move(*answer);
}

asio::awaitable<SocksWsPair> request_socks_ws_settings() {
  return request_socks_ws_settings_at(cfg::ipc_path(""), cfg::ConfigStore::global(),
                                      platform::default_platform());
}

}  // namespace libquorvane::ipc
