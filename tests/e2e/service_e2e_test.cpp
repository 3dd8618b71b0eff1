// Drives the real service binary over its socket: one request on the wire, restarts, the
// query and set table, bad frames, concurrent clients, a second instance, stale pid files
// and a peer of another user.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <regex>

#include "tests/e2e/service_process.h"
#include "tests/test_support.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

class ServiceE2e : public ::testing::Test {
 protected:
  // Starts a service with this test's home and waits until it serves.
  std::unique_ptr<ServiceProcess> start_service(const fs::path& home) {
    auto service = std::make_unique<ServiceProcess>(home);
    // EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns a value. After a
    // failed start the caller still gets the process object, and the test goes on.
    EXPECT_TRUE(service->wait_until_serving()) << service->output();
    return service;
  }

  // The caller owns the returned connection, which closes when the client goes out of scope.
  RawClient connect_client() {
    RawClient client;
    EXPECT_TRUE(client.connect());
    return client;
  }

  // The socket and pid file are at fixed paths outside home_, so the tests of two processes must
  // not overlap. Declared first, the lock is released last, after the home is removed.
  E2eLock lock_;
  TempDir home_;
};

std::string effective_user_name() {
  passwd pw{};
  passwd* result = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r returns 0 with a null result when the user has no entry, hence both checks. The
  // name points into buf, so it is copied into the returned string before buf goes away.
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result) return "unknown";
  return result->pw_name;
}

// The value of a reply {"t":"Config","c":[name,"value"]}; none when it has another shape.
std::optional<std::string> config_value(const std::optional<std::string>& reply,
                                        const std::string& name) {
  if (!reply) return std::nullopt;
  const std::string prefix = R"({"t":"Config","c":[")" + name + R"(",")";
  const std::string suffix = R"("]})";
  // The size is checked first, so that prefix and suffix cannot overlap and the length below
  // cannot wrap around. For "id" the prefix has 25 characters and the suffix 3, so a reply of 37
  // characters holds a value of 9, starting at offset 25. The value is returned as it stood on the
  // wire, with JSON escapes left in.
  if (reply->size() < prefix.size() + suffix.size() || reply->rfind(prefix, 0) != 0 ||
      reply->compare(reply->size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  return reply->substr(prefix.size(), reply->size() - prefix.size() - suffix.size());
}

// The null in second place makes the message a query; config_set puts a string there instead.
std::string config_query(const std::string& name) {
  return R"({"t":"Config","c":[")" + name + R"(",null]})";
}

// Neither builder escapes its arguments, so callers may pass only text that needs no JSON escapes.
std::string config_set(const std::string& name, const std::string& value) {
  return R"({"t":"Config","c":[")" + name + R"(",")" + value + R"("]})";
}

// A message without reply is followed by this query; the next frame must be its answer.
// Its answer never changes (the NAT type does, once a proxy set starts the network test).
constexpr const char* kSentinel = R"({"t":"VideoConnCount","c":null})";
// The count stays 0 even after a VideoConnCount message carrying 3, as the handler table below
// shows, so this text can be used after any payload of these tests.
constexpr const char* kSentinelReply = R"({"t":"VideoConnCount","c":0})";

// Silence cannot be waited for, so the order of replies stands in for it: a reply to the payload
// would be read in place of the sentinel's and fail the comparison. The exchange is also a
// barrier. Once it succeeds the payload has been dealt with, and the caller can query its effect
// at once. A failed ASSERT leaves only this helper, not the calling test.
void expect_no_reply(RawClient& client, const std::string& payload) {
  ASSERT_TRUE(client.send_frame(payload));
  EXPECT_EQ(request(client, kSentinel), kSentinelReply) << "after " << payload;
}

TEST_F(ServiceE2e, RoadOfOneRequestByteForByte) {
  auto service = start_service(home_.path());
  RawClient client = connect_client();
  // The header is written by hand, so this test does not depend on frame_header. The upper six
  // bits carry the length and the lower two are zero for a one-byte header: 30 << 2 is 120, which
  // is 0x78.
  const std::string frame = std::string("\x78") + R"({"t":"Config","c":["id",null]})";
  // One header byte and 30 bytes of payload; this fails if the text is edited without its header.
  ASSERT_EQ(frame.size(), 31u);
  ASSERT_TRUE(client.send_bytes(frame));

  auto header = client.read_bytes(1);
  ASSERT_TRUE(header.has_value());
  // The cast comes before the shift because char may be signed. With a nine-digit id the reply has
  // 37 bytes and the header is 148, or 0x94, which a signed char would hold as a negative number.
  const size_t length = static_cast<uint8_t>((*header)[0]) >> 2;
  ASSERT_EQ(static_cast<uint8_t>((*header)[0]) & 3, 0) << "one-byte header";
  auto payload = client.read_bytes(length);
  ASSERT_TRUE(payload.has_value());
  // The raw string needs its own delimiter, because the pattern contains a closing parenthesis
  // followed by a quote.
  const std::regex shape(R"re(\{"t":"Config","c":\["id","([0-9]+)"\]\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*payload, m, shape)) << *payload;
  const std::string id = m[1];

  // The connection stays open for the next frame, which gets the same id.
  EXPECT_EQ(config_value(request(client, config_query("id")), "id"), id);

  // The id was stored: a new process with the same home gives it back.
  service.reset();
  // The first process has to be gone by now: while it serves, another instance exits instead of
  // taking over the socket. The old connection ended with it, so a new client is needed too.
  auto again = start_service(home_.path());
  RawClient second = connect_client();
  EXPECT_EQ(config_value(request(second, config_query("id")), "id"), id);
}

TEST_F(ServiceE2e, QueriesAndSetsOfTheHandlerTable) {
  auto service = start_service(home_.path());
  RawClient client = connect_client();
  const std::string home = home_.path().native();

  // Exact replies on a fresh configuration, then sets followed by the query that shows them.
  struct Case {
    const char* name;
    std::vector<std::string> sets;  // sent first, each must go unanswered
    std::string query;
    std::string reply;
  };
  const Case kCases[] = {
      {"system info",
       {},
       R"({"t":"SystemInfo","c":null})",
       R"({"t":"SystemInfo","c":"log_path: )" + home + "/Library/Logs/Quorvane, config: " + home +
           "/Library/Preferences/io.quorvane.Quorvane/Quorvane.toml, username: " +
           effective_user_name() + R"("})"},
      {"system info whatever it carries", {}, R"({"t":"SystemInfo","c":"x"})", ""},
      {"click time", {}, R"({"t":"ClickTime","c":77})", R"({"t":"ClickTime","c":0})"},
      {"mouse move time", {}, R"({"t":"MouseMoveTime","c":-5})", R"({"t":"MouseMoveTime","c":0})"},
      {"online status",
       {},
       R"({"t":"OnlineStatus","c":null})",
       R"({"t":"OnlineStatus","c":[0,false]})"},
      {"nat type", {}, R"({"t":"NatType","c":2})", R"({"t":"NatType","c":0})"},
      {"key not confirmed",
       {},
       R"({"t":"ConfirmedKey","c":null})",
       R"({"t":"ConfirmedKey","c":null})"},
      {"fingerprint while the key is not confirmed",
       {},
       config_query("fingerprint"),
       R"({"t":"Config","c":["fingerprint",null]})"},
      {"hide_cm under the built-in name",
       {},
       config_query("hide_cm"),
       R"({"t":"Config","c":["hide_cm",null]})"},
      {"unknown name",
       {},
       config_query("no-such-name"),
       R"({"t":"Config","c":["no-such-name",null]})"},
      {"names are case-sensitive", {}, config_query("ID"), R"({"t":"Config","c":["ID",null]})"},
      {"voice-call-input unset",
       {},
       config_query("voice-call-input"),
       R"({"t":"Config","c":["voice-call-input",null]})"},
      {"voice-call-input set",
       {config_set("voice-call-input", "mic-2")},
       config_query("voice-call-input"),
       R"({"t":"Config","c":["voice-call-input","mic-2"]})"},
      {"unlock pin set",
       {config_set("unlock-pin", "47110815")},
       config_query("unlock-pin"),
       R"({"t":"Config","c":["unlock-pin","47110815"]})"},
      {"permanent password set",
       {config_set("permanent-password", "Pw-1234")},
       config_query("permanent-password"),
       R"({"t":"Config","c":["permanent-password","Pw-1234"]})"},
      {"salt set",
       {config_set("salt", "abc123")},
       config_query("salt"),
       R"({"t":"Config","c":["salt","abc123"]})"},
      {"id set",
       {config_set("id", "123456789")},
       config_query("id"),
       R"({"t":"Config","c":["id","123456789"]})"},
      {"sets of query-only names do nothing",
       {config_set("hide_cm", "true"), config_set("rendezvous_servers", "x.example"),
        config_set("no-such-name", "v")},
       config_query("hide_cm"),
       R"({"t":"Config","c":["hide_cm",null]})"},
      {"socks unset", {}, R"({"t":"Socks","c":null})", R"({"t":"Socks","c":null})"},
      {"socks set",
       {R"({"t":"Socks","c":{"proxy":"socks5://127.0.0.1:1080","username":"u","password":"p"}})"},
       R"({"t":"Socks","c":null})",
       R"({"t":"Socks","c":{"proxy":"socks5://127.0.0.1:1080","username":"u","password":"p"}})"},
      {"socks and websocket setting",
       {},
       R"({"t":"SocksWs","c":null})",
       R"({"t":"SocksWs","c":[{"proxy":"socks5://127.0.0.1:1080","username":"u","password":"p"},""]})"},
      {"socks cleared by an empty address",
       {R"({"t":"Socks","c":{"proxy":"","username":"u","password":"p"}})"},
       R"({"t":"Socks","c":null})",
       R"({"t":"Socks","c":null})"},
      {"socks pair ignored",
       {R"({"t":"SocksWs","c":[null,"Y"]})"},
       R"({"t":"SocksWs","c":null})",
       R"({"t":"SocksWs","c":[null,""]})"},
      {"video connections",
       {R"({"t":"VideoConnCount","c":3})"},
       R"({"t":"VideoConnCount","c":null})",
       R"({"t":"VideoConnCount","c":0})"},
      {"confirmed key pair ignored",
       {R"({"t":"ConfirmedKey","c":[[1,2],[3]]})"},
       R"({"t":"ConfirmedKey","c":null})",
       R"({"t":"ConfirmedKey","c":null})"},
      {"punch option default away from the public service",
       {},
       R"({"t":"WaylandScreencastRestoreToken","c":["enable-ipv6-punch","get"]})",
       R"({"t":"WaylandScreencastRestoreToken","c":["enable-ipv6-punch","N"]})"},
      {"local option get",
       {},
       R"({"t":"WaylandScreencastRestoreToken","c":["some-key","get"]})",
       R"({"t":"WaylandScreencastRestoreToken","c":["some-key",""]})"},
      {"local option clear",
       {},
       R"({"t":"WaylandScreencastRestoreToken","c":["some-key","clear"]})",
       R"({"t":"WaylandScreencastRestoreToken","c":["some-key",""]})"},
      {"local option verbs are case-sensitive",
       {R"({"t":"WaylandScreencastRestoreToken","c":["some-key","GET"]})",
        R"({"t":"WaylandScreencastRestoreToken","c":["some-key","other"]})"},
       kSentinel,
       kSentinelReply},
      {"trusted devices removed and cleared",
       {R"({"t":"RemoveTrustedDevices","c":[[1,2,3],"ab"]})", R"({"t":"ClearTrustedDevices"})"},
       kSentinel,
       kSentinelReply},
  };
  std::string system_info_reply;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const auto& set : c.sets) expect_no_reply(client, set);
    auto reply = request(client, c.query);
    ASSERT_TRUE(reply.has_value());
    if (c.reply.empty()) {
      EXPECT_EQ(*reply, system_info_reply);
    } else {
      EXPECT_EQ(*reply, c.reply);
    }
    if (system_info_reply.empty()) system_info_reply = *reply;
  }

  // Values that are generated: present, stable, and replaced only where a set says so.
  const auto salt = config_value(request(client, config_query("salt")), "salt");
  EXPECT_EQ(salt, "abc123");
  const auto pass1 =
      config_value(request(client, config_query("temporary-password")), "temporary-password");
  ASSERT_TRUE(pass1.has_value());
  EXPECT_FALSE(pass1->empty());
  EXPECT_EQ(config_value(request(client, config_query("temporary-password")), "temporary-password"),
            pass1);
  expect_no_reply(client, config_set("temporary-password", "chosen-by-peer"));
  const auto pass2 =
      config_value(request(client, config_query("temporary-password")), "temporary-password");
  ASSERT_TRUE(pass2.has_value());
  EXPECT_NE(pass2, pass1);
  EXPECT_NE(pass2, "chosen-by-peer");

  EXPECT_TRUE(config_value(request(client, config_query("trusted-devices")), "trusted-devices"));

  const auto servers =
      config_value(request(client, config_query("rendezvous_servers")), "rendezvous_servers");
  const auto server =
      config_value(request(client, config_query("rendezvous_server")), "rendezvous_server");
  ASSERT_TRUE(servers && server);
  EXPECT_TRUE(
      server->size() > servers->size() &&
      server->compare(server->size() - servers->size() - 1, std::string::npos, "," + *servers) == 0)
      << *server << " / " << *servers;

  const std::regex uuid(
      R"(\{"t":"SwitchSidesRequest","c":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})");
  auto switched = request(client, R"({"t":"SwitchSidesRequest","c":"peer-1"})");
  ASSERT_TRUE(switched.has_value());
  EXPECT_TRUE(std::regex_match(*switched, uuid)) << *switched;

  // The records come back whole and are acknowledged when sent back unchanged.
  auto records = request(client, R"({"t":"SyncConfig","c":null})");
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->rfind(R"({"t":"SyncConfig","c":[{"id":"123456789",)", 0), 0u) << *records;
  EXPECT_EQ(request(client, *records), R"({"t":"SyncConfig","c":null})");
  EXPECT_EQ(config_value(request(client, config_query("id")), "id"), "123456789");

  // Names of sets appear in the log; the values never do.
  const std::string logs = read_service_logs(home_.path());
  for (const char* name : {"id", "salt", "unlock-pin", "voice-call-input", "temporary-password",
                           "permanent-password"}) {
    EXPECT_NE(logs.find(std::string(name) + " updated"), std::string::npos) << name;
  }
  EXPECT_NE(logs.find("socks updated"), std::string::npos);
  // The PIN has eight digits, so that no time stamp or port in the log holds it by chance.
  for (const char* secret : {"47110815", "Pw-1234", "chosen-by-peer"}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ServiceE2e, ConfirmedKeyShowsItsFingerprintUntilTheIdChanges) {
  auto service = start_service(home_.path());
  RawClient client = connect_client();
  // The key is confirmed through the records set, the one way a peer can do it.
  auto records = request(client, R"({"t":"SyncConfig","c":null})");
  ASSERT_TRUE(records.has_value());
  const std::string unconfirmed = R"("key_confirmed":false)";
  const size_t at = records->find(unconfirmed);
  ASSERT_NE(at, std::string::npos) << *records;
  // Edited as text, so every other field goes back exactly as the service wrote it.
  records->replace(at, unconfirmed.size(), R"("key_confirmed":true)");
  EXPECT_EQ(request(client, *records), R"({"t":"SyncConfig","c":null})");

  const auto fingerprint =
      config_value(request(client, config_query("fingerprint")), "fingerprint");
  ASSERT_TRUE(fingerprint.has_value());
  // One group and fifteen more make 16 groups of four hex digits, 64 digits for 32 bytes.
  EXPECT_TRUE(std::regex_match(*fingerprint, std::regex("[0-9a-f]{4}( [0-9a-f]{4}){15}")))
      << *fingerprint;
  auto key = request(client, R"({"t":"ConfirmedKey","c":null})");
  ASSERT_TRUE(key.has_value());
  // Two arrays of decimal numbers, of 63 + 1 = 64 and 31 + 1 = 32 entries. On a failure only the
  // size of the reply is printed, which keeps the key bytes out of the test output.
  EXPECT_TRUE(std::regex_match(
      *key,
      std::regex(R"re(\{"t":"ConfirmedKey","c":\[\[(\d+,){63}\d+\],\[(\d+,){31}\d+\]\]\})re")))
      << key->size();
  // The second element follows the confirmation; on a fresh configuration it is false.
  EXPECT_EQ(request(client, R"({"t":"OnlineStatus","c":null})"),
            R"({"t":"OnlineStatus","c":[0,true]})");

  // Setting the id, even to the same one, clears the confirmation first.
  const auto id = config_value(request(client, config_query("id")), "id");
  ASSERT_TRUE(id.has_value());
  expect_no_reply(client, config_set("id", *id));
  EXPECT_EQ(request(client, config_query("fingerprint")),
            R"({"t":"Config","c":["fingerprint",null]})");
  EXPECT_EQ(request(client, R"({"t":"ConfirmedKey","c":null})"),
            R"({"t":"ConfirmedKey","c":null})");
  EXPECT_EQ(config_value(request(client, config_query("id")), "id"), id);
}

TEST_F(ServiceE2e, StartAndClosedConnectionsAreLogged) {
  // Must come before the start, because a process receives its environment when it is launched.
  ScopedEnv log_spec("QUORVANE_LOG", "trace");
  auto service = start_service(home_.path());
  { RawClient silent = connect_client(); }
  // The service notices the close only after the client has gone, so this line has to be waited
  // for. The start messages were written earlier, so a single read of the log is then enough for
  // them.
  EXPECT_TRUE(wait_for_log(home_.path(), "ipc '_service' connection closed: reset by the peer"));
  const std::string logs = read_service_logs(home_.path());
  EXPECT_NE(logs.find("Username: " + effective_user_name()), std::string::npos) << logs;
  EXPECT_NE(logs.find("Started ipc_service server at path: /tmp/Quorvane/ipc_service"),
            std::string::npos);
  RawClient client = connect_client();
  EXPECT_EQ(request(client, kSentinel), kSentinelReply);
}

TEST_F(ServiceE2e, OptionsSetIsAcknowledgedAndStored) {
  auto service = start_service(home_.path());
  RawClient client = connect_client();
  EXPECT_EQ(
      request(client, R"({"t":"Options","c":{"custom-rendezvous-server":"10.1.2.3","x-e2e":"1"}})"),
      R"({"t":"Options","c":null})");
  auto options = request(client, R"({"t":"Options","c":null})");
  ASSERT_TRUE(options.has_value());
  EXPECT_NE(options->find(R"("custom-rendezvous-server":"10.1.2.3")"), std::string::npos);
  EXPECT_NE(options->find(R"("x-e2e":"1")"), std::string::npos);
  EXPECT_EQ(request(client, config_query("rendezvous_servers")),
            R"({"t":"Config","c":["rendezvous_servers","10.1.2.3"]})");
  // The server with its port comes first, then a comma and the same list as in the reply above.
  EXPECT_EQ(request(client, config_query("rendezvous_server")),
            R"({"t":"Config","c":["rendezvous_server","10.1.2.3:21116,10.1.2.3"]})");

  const fs::path file = home_.path() / "Library/Preferences/io.quorvane.Quorvane/Quorvane2.toml";
  // Read without waiting: the acknowledged map must be on disk by the time the queries above are
  // answered.
  EXPECT_NE(read_file(file).find("x-e2e"), std::string::npos);
  // A change of the servers restarts the rendezvous connection.
  EXPECT_NE(read_service_logs(home_.path()).find("server restart"), std::string::npos);

  // The map replaces the stored one: keys it lacks are gone, in memory and on disk.
  EXPECT_EQ(request(client, R"({"t":"Options","c":{"x-other":"2"}})"),
            R"({"t":"Options","c":null})");
  options = request(client, R"({"t":"Options","c":null})");
  ASSERT_TRUE(options.has_value());
  // The bare key is searched for, so it would also be found with some other value.
  EXPECT_EQ(options->find("x-e2e"), std::string::npos);
  EXPECT_NE(options->find(R"("x-other":"2")"), std::string::npos);
  EXPECT_EQ(read_file(file).find("x-e2e"), std::string::npos);

  // Stored options survive a restart.
  service.reset();
  auto again = start_service(home_.path());
  RawClient second = connect_client();
  // The first process has ended, so this map was read back from the record file.
  options = request(second, R"({"t":"Options","c":null})");
  ASSERT_TRUE(options.has_value());
  EXPECT_NE(options->find(R"("x-other":"2")"), std::string::npos);
}

TEST_F(ServiceE2e, IgnoredVariantsGetNoReply) {
  auto service = start_service(home_.path());
  RawClient client = connect_client();
  const auto kIgnored = quorvane::testing::fixture_lines("ipc/ignored.txt");
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(kIgnored.empty());
  for (const auto& [line, payload] : kIgnored) {
    SCOPED_TRACE(payload);
    expect_no_reply(client, payload);
  }
  EXPECT_TRUE(service->running());
}

TEST_F(ServiceE2e, UndecodableFramesAreDroppedAndTheNextQueryAnswered) {
  auto service = start_service(home_.path());
  RawClient client = connect_client();
  // Each entry gets a correct header, so only its content is wrong: nothing at all, bytes that are
  // not UTF-8, broken JSON, a type name in the wrong case, text after the value, missing content,
  // a repeated key, a fraction for an integer. In the last one 0x28 cannot follow 0xc3 in UTF-8.
  const std::string kBad[] = {
      "",
      "\xff\xfe",
      "{",
      "not json",
      R"({"t":"config","c":["id",null]})",
      R"({"t":"Close"} x)",
      R"({"t":"Theme"})",
      R"({"t":"Config","t":"Config","c":["id",null]})",
      R"({"t":"NatType","c":1.5})",
      std::string(R"({"t":"Theme","c":")") + "\xc3\x28" + R"("})",
  };
  for (const auto& bad : kBad) {
    SCOPED_TRACE(bad);
    expect_no_reply(client, bad);
  }
  // Several frames in one write, a bad one between good ones.
  const std::string batch = frame_header(2) + "{]" + frame_header(std::strlen(kSentinel)) +
                            kSentinel + frame_header(1) + "x" +
                            frame_header(std::strlen(kSentinel)) + kSentinel;
  ASSERT_TRUE(client.send_bytes(batch));
  // Four frames went out and exactly two answers are expected. The second sentinel is found only
  // if the service still steps over a bad frame by its stated length.
  EXPECT_EQ(client.read_frame(), kSentinelReply);
  EXPECT_EQ(client.read_frame(), kSentinelReply);
}

TEST_F(ServiceE2e, TwoClientsServedAtOnce) {
  auto service = start_service(home_.path());
  RawClient a = connect_client();
  RawClient b = connect_client();
  const std::string query = config_query("id");
  const std::string frame = frame_header(query.size()) + query;
  // A's frame stops half way; B is answered meanwhile; then A's frame completes.
  ASSERT_TRUE(a.send_bytes(frame.substr(0, 10)));
  auto b_reply = request(b, query);
  ASSERT_TRUE(b_reply.has_value());
  ASSERT_TRUE(a.send_bytes(frame.substr(10)));
  EXPECT_EQ(a.read_frame(), b_reply);
  // Each connection gets its own replies.
  EXPECT_EQ(request(b, kSentinel), kSentinelReply);
  EXPECT_EQ(request(a, R"({"t":"ClickTime","c":1})"), R"({"t":"ClickTime","c":0})");
}

// The sanitizer runtime opens pipes to probe memory; without descriptors its own checks fail
// and stop the service. A sanitizer build has no such test rather than a skipped one.
#if !defined(QUORVANE_SANITIZED)
TEST_F(ServiceE2e, RunningOutOfDescriptorsIsLoggedAndOutlived) {
  ServiceProcess service(home_.path(), {}, 24);
  ASSERT_TRUE(service.wait_until_serving()) << service.output();
  // More clients than the service has descriptors: the rest wait in the backlog.
  std::vector<RawClient> crowd;
  for (int i = 0; i < 40; ++i) {
    RawClient c;
    ASSERT_TRUE(c.connect());
    crowd.push_back(std::move(c));
  }
  ASSERT_TRUE(wait_for_log(home_.path(), "Couldn't get client: "));
  EXPECT_NE(read_service_logs(home_.path()).find(std::strerror(EMFILE)), std::string::npos);
  // Connections accepted before the limit are still served meanwhile.
  EXPECT_EQ(request(crowd.front(), kSentinel), kSentinelReply);
  crowd.clear();
  // Once the crowd is gone a new client is served again.
  RawClient client;
  ASSERT_TRUE(client.connect());
  EXPECT_EQ(request(client, kSentinel), kSentinelReply);
  EXPECT_TRUE(service.running());
}
#endif

TEST_F(ServiceE2e, SecondInstanceExitsWithStatusZeroWhileTheFirstServes) {
  auto first = start_service(home_.path());
  // A home of its own keeps the second instance's log apart, while the socket and pid file stay
  // shared with the first.
  TempDir other_home;
  ServiceProcess second(other_home.path());
  // Finding another instance is an orderly end, hence status 0. Waiting for the exit also means
  // that the log is complete when it is read below.
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_NE(read_service_logs(other_home.path()).find("Failed to start ipc_service: "),
            std::string::npos)
      << read_service_logs(other_home.path());
  // The losing instance must neither overwrite nor remove the pid file of the first.
  EXPECT_EQ(read_file(kPidFilePath), std::to_string(first->pid()));
  RawClient client = connect_client();
  EXPECT_EQ(request(client, kSentinel), kSentinelReply);
}

// Leaves a socket file at the path that nobody listens on.
void plant_dead_socket() {
  // bind fails when the path already exists, so an old socket file has to go first. The directory
  // must exist already; callers create it.
  fs::remove(kSocketPath);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and the last byte is never copied to, so the path stays null-terminated.
  std::strncpy(addr.sun_path, kSocketPath, sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Closing does not remove the file: the path stays, and a connect to it is refused.
  close(fd);
}

pid_t dead_pid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  // Reaped before the id is handed out, since a zombie would still look like an existing process.
  waitpid(child, nullptr, 0);
  return child;
}

TEST_F(ServiceE2e, StalePidFilesLetANewServiceBind) {
  struct Case {
    const char* name;
    // A function, so that dead_pid() runs just before the file is written. An id taken while the
    // table is built could belong to a new process by the time its row is reached.
    std::function<std::optional<std::string>()> pid_text;  // none: no pid file
  };
  // Zero needs care because a signal sent to process 0 goes to the sender's own group, so a plain
  // existence check with kill would succeed. The last row uses the test's own id: the process is
  // alive, but it is not the service.
  const Case kCases[] = {
      {"no pid file", [] { return std::nullopt; }},
      {"not a number", [] { return std::string("garbage"); }},
      {"zero", [] { return std::string("0"); }},
      {"dead process", [] { return std::to_string(dead_pid()); }},
      {"live process of another name", [] { return std::to_string(getpid()); }},
  };
  for (const auto& c : kCases) {
    // Every round plants its own leftovers. The service of the round before is destroyed at the
    // end of the loop body, so they are never put under a running one.
    SCOPED_TRACE(c.name);
    fs::create_directories("/tmp/Quorvane");
    plant_dead_socket();
    fs::remove(kPidFilePath);
    if (auto text = c.pid_text()) write_file(kPidFilePath, *text);
    auto service = start_service(home_.path());
    RawClient client = connect_client();
    EXPECT_EQ(request(client, kSentinel), kSentinelReply);
  }
}

// A live process of the service's name stands in for a running instance: it holds no lock,
// so only the pid file and the probe of its socket can find it.
TEST_F(ServiceE2e, PidFileOfALiveServiceIsReadDigitForDigit) {
  struct Case {
    const char* name;
    bool listens;
    std::function<std::string(pid_t)> pid_text;
    bool new_service_serves;
  };
  const Case kCases[] = {
      {"digits after a plus sign", true, [](pid_t p) { return "+" + std::to_string(p); }, false},
      {"a live instance whose socket is dead", false, [](pid_t p) { return std::to_string(p); },
       true},
      {"a line end after the digits is no number", true,
       [](pid_t p) { return std::to_string(p) + "\n"; }, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::create_directories("/tmp/Quorvane");
    fs::remove(kSocketPath);
    fs::remove(kPidFilePath);
    if (!c.listens) plant_dead_socket();
    FakeInstance instance({.uid = std::nullopt, .listen = c.listens, .write_pid_file = false});
    ASSERT_TRUE(instance.ready());
    write_file(kPidFilePath, c.pid_text(instance.pid()));
    ServiceProcess service(home_.path());
    if (c.new_service_serves) {
      ASSERT_TRUE(service.wait_until_serving()) << service.output();
      RawClient client = connect_client();
      EXPECT_EQ(request(client, kSentinel), kSentinelReply);
    } else {
      EXPECT_EQ(service.wait_exit(), 0);
    }
  }
  // These paths lie outside the temporary home, so nothing else in this test removes what the last
  // row left there.
  fs::remove(kSocketPath);
  fs::remove(kPidFilePath);
}

TEST_F(ServiceE2e, PeerOfAnotherUserIsClosedWithoutReply) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto service = start_service(home_.path());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status, because a gtest failure recorded in it would not
  // reach the parent. It must leave by _exit: running on would destroy its copies of the service
  // and home objects, which stand for things the parent still uses.
  if (child == 0) {
    // The group is changed first, since after setuid has given up root the setgid call would be
    // refused.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    RawClient client;
    // The connect itself must succeed; the other user is turned away by a close afterwards.
    if (!client.connect()) _exit(3);
    // The result is not looked at, because the service may close the connection before or after
    // the frame arrives.
    client.send_frame(config_query("id"));
    _exit(client.closed_without_data() ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no uid change, 3: no connect, 4: got data";
  RawClient client = connect_client();
  // Turning the other user away must not affect a client of the service's own user.
  EXPECT_EQ(request(client, kSentinel), kSentinelReply);
}

}  // namespace
}  // namespace quorvane::testing
