// Log lines that carry content from peers or from the network show at most its first 4 KiB
// and the count of the bytes left out, however long the content. Each row drives the code
// that writes one such line with 10,000 bytes of content and reads the line from a capture.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "libs/zel_common/src/config/options.h"
#include "libs/zel_common/src/config/rendezvous_servers.h"
#include "src/common/nat_test.h"
#include "tests/libs/zel_common/config/store_fixture.h"
#include "tests/test_support.h"

namespace libquorvane::common {
namespace {

namespace asio = boost::asio;
namespace cfg = zel_common::config;
using quorvane::testing::LogCapture;
using zel_common::IoError;
using zel_common::SocketAddr;

constexpr size_t kContentBytes = 10'000;
constexpr size_t kShownAtMost = 4096;

// Answers every probe with a port, as a rendezvous server does.
class AnsweringConnection final : public NatProbeConnection {
 public:
  SocketAddr local_addr() const override { return SocketAddr::v4({192, 0, 2, 10}, 40000); }
  asio::awaitable<tl::expected<void, IoError>> send_nat_probe(int32_t) override {
    co_return tl::expected<void, IoError>{};
  }
  asio::awaitable<std::optional<RendezvousAnswer>> next_reply(uint64_t) override {
    co_return RendezvousAnswer(NatProbeAnswer{40000, std::nullopt});
  }
};

// A store, its servers and a NAT-test context whose connections the row chooses.
struct World {
  World() {
    context.store = &store.store();
    context.servers = &servers;
    context.request_settings = []() -> asio::awaitable<void> { co_return; };
    // The thread stops after its first pause.
    context.sleep = [this](std::chrono::seconds) { servers.set_nat_type(1); };
    context.running = &running;
  }
  void write_config_file(const std::string& toml) {
    quorvane::testing::write_file(store.file(""), toml);
  }

  cfg::testing::SettingsGuard settings;
  cfg::testing::TestStore store;
  cfg::RendezvousServers servers{store.store(), "rs.test"};
  std::atomic<bool> running{false};
  NatTestContext context{};
};

using Connected = tl::expected<std::unique_ptr<NatProbeConnection>, IoError>;

NatConnector refusing_connector() {
  return [](std::string server, std::optional<SocketAddr>, uint64_t) -> asio::awaitable<Connected> {
    co_return tl::unexpected(
        IoError::make(zel_common::IoErrorKind::Other, "Failed to connect to " + server));
  };
}

NatConnector answering_connector() {
  return [](std::string, std::optional<SocketAddr>, uint64_t) -> asio::awaitable<Connected> {
    co_return std::make_unique<AnsweringConnection>();
  };
}

void run_attempt(NatTestContext& context) {
  asio::io_context io(1);
  asio::co_spawn(io, nat_test_attempt(context), [](std::exception_ptr e, auto) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

size_t longest_run(std::string_view text, char ch) {
  size_t longest = 0;
  size_t run = 0;
  for (char c : text) {
    run = c == ch ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

TEST(PeerContentLog, LinesShowTheFirst4KiBAndCountTheRest) {
  const std::string content(kContentBytes, 'x');
  struct Case {
    const char* name;
    std::string line_start;  // the message of the line begins so
    std::function<void(World&)> drive;
  };
  const Case kCases[] = {
      {"Config record as read", "Config {",
       [&](World& w) {
         w.write_config_file("salt = '" + content + "'\n");
         w.store.store().get_config();
       }},
      {"new key pair", "Generated new keypair for id: ",
       [&](World& w) {
         w.write_config_file("id = '" + content + "'\n");
         w.store.store().get_key_pair();
       }},
      {"rendezvous server chosen", "Update rendezvous_server in config to ",
       [&](World& w) { w.servers.update_latency(content, 5); }},
      {"latency table", "{\"", [&](World& w) { w.servers.update_latency(content, 5); }},
      {"failed NAT test", "test nat: ",
       [&](World& w) {
         cfg::set_option("custom-rendezvous-server", content, w.store.store());
         w.context.connect = refusing_connector();
         nat_test_thread(w.context);
       }},
      {"NAT answer", "Got nat response from ",
       [&](World& w) {
         cfg::set_option("custom-rendezvous-server", content, w.store.store());
         w.context.connect = answering_connector();
         run_attempt(w.context);
       }},
  };
  const std::regex left_out(R"(\.\.\. \((\d+) bytes left out\))");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    World world;
    LogCapture log;
    c.drive(world);
    size_t found = 0;
    for (const auto& line : log.lines()) {
      if (!line.message.starts_with(c.line_start)) continue;
      ++found;
      const size_t shown = longest_run(line.message, 'x');
      EXPECT_LE(shown, kShownAtMost);
      std::smatch m;
      if (!std::regex_search(line.message, m, left_out)) {
        ADD_FAILURE() << "no count of bytes left out in " << line.message.size()
                      << " bytes: " << line.message.substr(0, 80) << "...";
        continue;
      }
      // Every byte of the content is shown or counted.
      EXPECT_GE(shown + std::stoull(m[1].str()), kContentBytes);
    }
    EXPECT_GE(found, 1u);
  }
}

}  // namespace
}  // namespace libquorvane::common
