#include "libs/zel_common/src/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "libs/zel_common/src/config/settings_maps.h"
#include "tests/libs/zel_common/config/store_fixture.h"
#include "tests/test_support.h"

namespace zel_common::config {
namespace {

namespace fs = std::filesystem;
namespace ps = password_security;
using quorvane::testing::LogCapture;
using quorvane::testing::read_file;
using quorvane::testing::TempDir;
using quorvane::testing::write_file;

constexpr const char* kUuid = "0f3a9c52d1e84b7a96c2e5d0a1b4c7e9";
const MacAddress kMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr const char* kMacId = "36914261";

// A store over a temporary directory with fake machine sources. Background jobs are
// queued and run only when the test asks, so their effect can be checked step by step.
class ConfigStoreTest : public ::testing::Test {
 protected:
  ~ConfigStoreTest() override {
    run_jobs();
    reset_settings_maps();
  }

  fs::path file(std::string_view suffix) const {
    return dir_.path() / ("Quorvane" + std::string(suffix) + ".toml");
  }

  StoreEnv make_env() {
    StoreEnv env = StoreEnv::system();
    env.file_path = [this](std::string_view suffix) { return file(suffix); };
    env.platform_uuid = [this] { return uuid_; };
    env.mac_address = [this]() -> tl::expected<std::optional<MacAddress>, std::error_code> {
      return mac_;
    };
    env.host_name = [] { return tl::expected<std::string, std::error_code>("test host"); };
    env.on_store = [this](std::string_view suffix) { ++stores_[std::string(suffix)]; };
    env.spawn_detached = [this](std::function<void()> job) { jobs_.push_back(std::move(job)); };
    return env;
  }

  // A fresh store on the same directory: what the next start of the process sees.
  ConfigStore& restart() {
    run_jobs();
    stores_.clear();
    store_ = std::make_unique<ConfigStore>(make_env());
    return *store_;
  }

  void run_jobs() {
    auto jobs = std::move(jobs_);
    jobs_.clear();
    for (auto& job : jobs) job();
  }

  ps::KeySource machine_keys() const {
    return ps::KeySource{[] { return std::optional<std::string>(kUuid); }, [] { return Bytes(); }};
  }

  toml::table parse(std::string_view suffix) const { return toml::parse(read_file(file(suffix))); }

  int stores(std::string_view suffix) const {
    auto it = stores_.find(std::string(suffix));
    return it == stores_.end() ? 0 : it->second;
  }

  TempDir dir_;
  std::optional<std::string> uuid_ = kUuid;
  std::optional<MacAddress> mac_ = kMac;
  std::map<std::string, int> stores_;
  std::vector<std::function<void()>> jobs_;
  std::unique_ptr<ConfigStore> store_;
};

// A store's file writes go through its environment: a store syncs the new file, renames it
// over the old one and syncs the directory; a failed rename or file sync keeps the old file.
TEST_F(ConfigStoreTest, StoresSyncFileAndDirectoryThroughTheEnvironment) {
  struct Case {
    const char* name;
    bool fail_rename;
    bool fail_file_sync;
    bool stored;
    std::vector<std::string> syncs;
  };
  const Case kCases[] = {
      {"sound store", false, false, true, {"file", "directory"}},
      {"rename fails", true, false, false, {"file"}},
      {"file sync fails", false, true, false, {"file"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(file("2"), "serial = 5\n");
    std::vector<std::string> syncs;
    StoreEnv env = make_env();
    env.fsync = [&](int fd) {
      struct stat st {};
      const bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
      syncs.push_back(dir ? "directory" : "file");
      if (c.fail_file_sync && !dir) {
        errno = EIO;
        return -1;
      }
      return ::fsync(fd);
    };
    env.rename = [&](const char* from, const char* to) {
      if (c.fail_rename) {
        errno = EXDEV;
        return -1;
      }
      return ::rename(from, to);
    };
    LogCapture log;
    ConfigStore store(std::move(env));
    Config2 next = store.get_config2();
    next.serial = 7;
    store.set_config2(std::move(next));
    EXPECT_EQ(syncs, c.syncs);
    EXPECT_EQ(parse("2")["serial"].value<int64_t>(), c.stored ? 7 : 5);
    EXPECT_EQ(log.contains("Failed to store 2 config"), !c.stored);
  }
}

TEST_F(ConfigStoreTest, FirstStartWritesSealedIdAndNoPlainId) {
  ConfigStore& store = restart();
  EXPECT_EQ(store.get_id(), kMacId);
  EXPECT_EQ(stores(""), 1);

  const toml::table t = parse("");
  EXPECT_FALSE(t.contains("id"));
  const auto enc_id = t["enc_id"].value<std::string>();
  ASSERT_TRUE(enc_id.has_value());
  const ps::Unprotected opened = ps::unprotect_text(*enc_id, machine_keys());
  EXPECT_TRUE(opened.was_protected);
  EXPECT_EQ(opened.value, kMacId);
  EXPECT_EQ(t["password"].value<std::string>(), "");
  EXPECT_EQ(t["salt"].value<std::string>(), "");
  ASSERT_TRUE(t["key_pair"].is_array());
  EXPECT_EQ(t["key_pair"].as_array()->size(), 2u);
  EXPECT_TRUE(t["key_pair"][0].as_array()->empty());
  EXPECT_TRUE(t["key_pair"][1].as_array()->empty());
  EXPECT_EQ(t["key_confirmed"].value<bool>(), false);
  EXPECT_TRUE(t["keys_confirmed"].is_table());
  EXPECT_EQ(read_file(file("")).find(kMacId), std::string::npos);

  // The next start opens the id and has nothing to store.
  ConfigStore& again = restart();
  EXPECT_EQ(again.get_id(), kMacId);
  EXPECT_EQ(stores(""), 0);
}

TEST_F(ConfigStoreTest, PlainIdAndPasswordOfAnOldFileAreSealedOnce) {
  struct Case {
    const char* name;
    std::string file;
    std::string id;
    std::string password;
  };
  const Case kCases[] = {
      {"plain id", "id = '123456789'\nsalt = 'abcdef'\n", "123456789", ""},
      {"plain password", "password = 'hunter2'\n", kMacId, "hunter2"},
      {"both", "id = '987'\npassword = 'pw'\n", "987", "pw"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(file(""), c.file);
    ConfigStore& store = restart();
    const Config loaded = store.get_config();
    EXPECT_EQ(loaded.id, c.id);
    EXPECT_EQ(loaded.password, c.password);
    EXPECT_EQ(stores(""), 1);

    const std::string text = read_file(file(""));
    const toml::table t = toml::parse(text);
    EXPECT_FALSE(t.contains("id"));
    EXPECT_EQ(ps::unprotect_text(*t["enc_id"].value<std::string>(), machine_keys()).value, c.id);
    if (!c.password.empty()) {
      EXPECT_EQ(text.find(c.password), std::string::npos);
      EXPECT_EQ(ps::unprotect_text(*t["password"].value<std::string>(), machine_keys()).value,
                c.password);
    }

    ConfigStore& again = restart();
    EXPECT_EQ(again.get_config().id, c.id);
    EXPECT_EQ(again.get_config().password, c.password);
    EXPECT_EQ(stores(""), 0);
  }
}

// The stored text of each record, key by key in field order (the sealed id aside).
TEST_F(ConfigStoreTest, StoredFilesHaveTheirKeysInFieldOrder) {
  ConfigStore& store = restart();
  store.modify_config([](Config& c) {
    c.salt = "pepper";
    c.key_pair = KeyPair{{1, 2}, {3}};
    c.key_confirmed = true;
    c.keys_confirmed = {{"peer", true}};
    return true;
  });
  store.modify_config2([](Config2& c) {
    c.rendezvous_server = "rs.example:21116";
    c.nat_type = 1;
    c.serial = 7;
    c.trusted_devices = "00sealed";
    c.socks = Socks5Server{"socks5://h:1080", "u", ""};
    c.options = {{"a", "1"}};
    return true;
  });
  store.modify_local_config([](LocalConfig& c) {
    c.remote_id = "42";
    c.kb_layout_type = "ISO";
    for (int i = 0; i < 4; ++i) c.size[i] = i + 1;
    c.fav = {"9"};
    c.options = {{"lang", "de"}};
    c.ui_flutter = {{"w", "x"}};
    return true;
  });
  struct Case {
    const char* suffix;
    const char* text;
  };
  const Case kCases[] = {
      {"",
       "enc_id = '*'\npassword = ''\nsalt = 'pepper'\n"
       "key_pair = [\n    [\n    1,\n    2,\n],\n    [3],\n]\n"
       "key_confirmed = true\n\n[keys_confirmed]\npeer = true\n"},
      {"2",
       "rendezvous_server = 'rs.example:21116'\nnat_type = 1\nserial = 7\nunlock_pin = ''\n"
       "trusted_devices = '00sealed'\n\n[socks]\nproxy = 'socks5://h:1080'\nusername = 'u'\n"
       "password = ''\n\n[options]\na = '1'\n"},
      {"_local",
       "remote_id = '42'\nkb_layout_type = 'ISO'\nsize = [\n    1,\n    2,\n    3,\n    4,\n]\n"
       "fav = ['9']\n\n[options]\nlang = 'de'\n\n[ui_flutter]\nw = 'x'\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.suffix);
    const std::string text = std::regex_replace(read_file(file(c.suffix)),
                                                std::regex("enc_id = '[^']*'"), "enc_id = '*'");
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(ConfigStoreTest, PlainPasswordIsSealedAtLoadEvenWhenNoIdCanBeMade) {
  mac_.reset();
  write_file(file(""), "password = 'hunter2'\n");
  ConfigStore& store = restart();
  EXPECT_EQ(store.get_config().password, "hunter2");
  EXPECT_EQ(store.get_config().id, "");
  EXPECT_EQ(stores(""), 1);
  const std::string text = read_file(file(""));
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(ps::unprotect_text(*parse("")["password"].value<std::string>(), machine_keys()).value,
            "hunter2");
}

TEST_F(ConfigStoreTest, PlainIdCountsOnlyWithoutAnEncId) {
  const ps::KeySource other{[] { return std::optional<std::string>("someone else's machine"); },
                            [] { return Bytes(); }};
  // An enc_id that does not open here beside a plain id: the record has no usable id.
  write_file(file(""),
             "id = '123'\nenc_id = '" + ps::protect_text("555", 128, other) + "'\n");
  ConfigStore& store = restart();
  EXPECT_EQ(store.get_id(), kMacId);
}

TEST_F(ConfigStoreTest, IdMadeAfterTheLoadIsStored) {
  mac_.reset();
  ConfigStore& store = restart();
  EXPECT_EQ(store.get_config().id, "");
  mac_ = kMac;  // a network interface appears
  EXPECT_EQ(store.get_id(), kMacId);
  EXPECT_EQ(stores(""), 1);
  EXPECT_EQ(restart().get_id(), kMacId);
  EXPECT_EQ(stores(""), 0);
}

TEST_F(ConfigStoreTest, PlainProxyPasswordAloneIsSealedAtLoad) {
  write_file(file("2"), "[socks]\nproxy = 'socks5://h:1080'\nusername = 'u'\npassword = 'pp'\n");
  ConfigStore& store = restart();
  ASSERT_TRUE(store.get_config2().socks.has_value());
  EXPECT_EQ(store.get_config2().socks->password, "pp");
  EXPECT_EQ(stores("2"), 1);
  EXPECT_EQ(ps::unprotect_text(*parse("2")["socks"]["password"].value<std::string>(),
                               machine_keys())
                .value,
            "pp");
}

TEST_F(ConfigStoreTest, IdSealedOnAnotherMachineIsReplaced) {
  const ps::KeySource other{[] { return std::optional<std::string>("someone else's machine"); },
                            [] { return Bytes(); }};
  write_file(file(""), "enc_id = '" + ps::protect_text("555", 128, other) + "'\n");
  ConfigStore& store = restart();
  EXPECT_EQ(store.get_id(), kMacId);
  EXPECT_EQ(stores(""), 1);
  EXPECT_EQ(ps::unprotect_text(*parse("")["enc_id"].value<std::string>(), machine_keys()).value,
            kMacId);
}

TEST_F(ConfigStoreTest, NoMacAddressLeavesTheIdEmptyAndStoresNothing) {
  mac_.reset();
  LogCapture log;
  ConfigStore& store = restart();
  EXPECT_EQ(store.get_id(), "");
  EXPECT_EQ(stores(""), 0);
  EXPECT_FALSE(fs::exists(file("")));
  int failures = 0;
  for (const auto& line : log.lines()) failures += line.message == "Failed to generate new id";
  EXPECT_EQ(failures, 3);
}

TEST_F(ConfigStoreTest, LenientFieldsOfConfig) {
  write_file(file(""),
             "salt = 'pepper'\n"
             "key_confirmed = 'true'\n"
             "key_pair = [[1, 2, 300], [4]]\n"
             "[keys_confirmed]\n"
             "a = true\n"
             "b = 'yes'\n");
  ConfigStore& store = restart();
  const Config c = store.get_config();
  EXPECT_EQ(c.salt, "pepper");
  EXPECT_FALSE(c.key_confirmed);
  EXPECT_TRUE(c.key_pair.secret_key.empty());
  EXPECT_TRUE(c.key_pair.public_key.empty());
  EXPECT_TRUE(c.keys_confirmed.empty());
  EXPECT_EQ(c.id, kMacId);
}

TEST_F(ConfigStoreTest, DuplicateKeyGivesDefaultsAndLogs) {
  write_file(file(""), "salt = 'a'\nsalt = 'b'\n");
  LogCapture log;
  ConfigStore& store = restart();
  EXPECT_EQ(store.get_config().salt, "");
  EXPECT_TRUE(log.contains("Bad TOML data"));
}

TEST_F(ConfigStoreTest, SetConfigStoresOnlyOnChange) {
  ConfigStore& store = restart();
  Config c = store.get_config();
  stores_.clear();
  EXPECT_FALSE(store.set_config(c));
  EXPECT_EQ(stores(""), 0);

  c.keys_confirmed["rs-ny"] = true;
  EXPECT_TRUE(store.set_config(c));
  EXPECT_EQ(stores(""), 1);
  EXPECT_EQ(parse("")["keys_confirmed"]["rs-ny"].value<bool>(), true);

  // In memory id and password stay plain after the store sealed them on disk.
  c.password = "secret";
  EXPECT_TRUE(store.set_config(c));
  EXPECT_EQ(store.get_config().password, "secret");
  EXPECT_EQ(store.get_config().id, kMacId);
  EXPECT_EQ(read_file(file("")).find("secret"), std::string::npos);
}

TEST_F(ConfigStoreTest, SetIdAndKeyConfirmedStoreOnlyOnChange) {
  ConfigStore& store = restart();
  store.get_id();
  stores_.clear();
  store.set_id(kMacId);
  EXPECT_EQ(stores(""), 0);
  store.set_id("42");
  EXPECT_EQ(stores(""), 1);
  EXPECT_EQ(restart().get_id(), "42");

  ConfigStore& s = *store_;
  s.set_key_confirmed(false);
  EXPECT_EQ(stores(""), 0);
  Config c = s.get_config();
  c.keys_confirmed["x"] = true;
  s.set_config(c);
  stores_.clear();
  s.set_key_confirmed(false);  // already false: keys_confirmed stays
  EXPECT_EQ(stores(""), 0);
  EXPECT_EQ(s.get_config().keys_confirmed.size(), 1u);
  s.set_key_confirmed(true);
  EXPECT_TRUE(s.get_key_confirmed());
  EXPECT_EQ(s.get_config().keys_confirmed.size(), 1u);
  s.set_key_confirmed(false);
  EXPECT_FALSE(s.get_key_confirmed());
  EXPECT_TRUE(s.get_config().keys_confirmed.empty());
  EXPECT_EQ(stores(""), 2);
}

std::string key_pair_toml(size_t secret, size_t pub) {
  std::string s = "key_pair = [[";
  for (size_t i = 0; i < secret; ++i) s += (i ? ", " : "") + std::to_string(i % 256);
  s += "], [";
  for (size_t i = 0; i < pub; ++i) s += (i ? ", " : "") + std::to_string((i + 7) % 256);
  return s + "]]\n";
}

TEST_F(ConfigStoreTest, StoredKeyPairIsReturnedAndCached) {
  write_file(file(""), key_pair_toml(64, 32));
  ConfigStore& store = restart();
  const KeyPair first = store.get_key_pair();
  EXPECT_EQ(first.secret_key.size(), 64u);
  EXPECT_EQ(first.public_key[0], 7);
  EXPECT_TRUE(jobs_.empty());
  EXPECT_EQ(stores(""), 0);

  write_file(file(""), "");
  EXPECT_EQ(store.get_key_pair(), first);
}

TEST_F(ConfigStoreTest, MissingOrWrongLengthKeyPairIsReplaced) {
  struct Case {
    const char* name;
    std::string file;
  };
  const Case kCases[] = {
      {"no key pair", ""},
      {"secret key too short", key_pair_toml(63, 32)},
      {"public key too short", key_pair_toml(64, 31)},
      {"secret key too long", key_pair_toml(65, 32)},
      {"public key missing", key_pair_toml(64, 0)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(file(""), c.file);
    ConfigStore& store = restart();
    LogCapture log;
    const KeyPair pair = store.get_key_pair();
    ASSERT_EQ(pair.secret_key.size(), 64u);
    ASSERT_EQ(pair.public_key.size(), 32u);
    EXPECT_TRUE(
        std::equal(pair.public_key.begin(), pair.public_key.end(), pair.secret_key.begin() + 32));
    EXPECT_TRUE(log.contains("Generated new keypair for id: "));
    EXPECT_EQ(store.get_key_pair(), pair);

    // The file gets the pair from the background job, not before.
    ASSERT_EQ(jobs_.size(), 1u);
    run_jobs();
    const toml::table t = parse("");
    EXPECT_EQ(t["key_pair"][0].as_array()->size(), 64u);
    EXPECT_EQ(t["key_pair"][1].as_array()->size(), 32u);
    EXPECT_EQ(t["key_pair"][1][0].value<int64_t>(), pair.public_key[0]);
    EXPECT_EQ(restart().get_key_pair(), pair);
    EXPECT_TRUE(jobs_.empty());
  }
}

// Without a platform UUID the public key seals; the load of Config must not wait on itself.
TEST_F(ConfigStoreTest, PublicKeyIsTheKeySourceWithoutPlatformUuid) {
  uuid_.reset();
  ConfigStore& store = restart();
  EXPECT_EQ(store.get_id(), kMacId);
  ASSERT_EQ(jobs_.size(), 1u);
  const KeyPair pair = store.get_key_pair();
  run_jobs();

  const std::string enc_id = *parse("")["enc_id"].value<std::string>();
  const ps::KeySource by_key{[] { return std::optional<std::string>(); },
                             [pair] { return pair.public_key; }};
  EXPECT_EQ(ps::unprotect_text(enc_id, by_key).value, kMacId);
  EXPECT_FALSE(ps::unprotect_text(enc_id, machine_keys()).was_protected);

  ConfigStore& again = restart();
  EXPECT_EQ(again.get_id(), kMacId);
  EXPECT_EQ(stores(""), 0);
}

TEST_F(ConfigStoreTest, DebugFormMasksSecrets) {
  Config c;
  c.id = "123";
  c.password = "hunter2";
  c.salt = "s";
  c.key_pair = KeyPair{Bytes(64, 9), Bytes{1, 2}};
  c.keys_confirmed["k"] = true;
  const std::string d = config_debug_string(c);
  EXPECT_EQ(d,
            "Config { id: \"123\", enc_id: \"\", password: \"<hidden>\", salt: \"s\", "
            "key_pair: (\"<hidden>\", [1, 2]), key_confirmed: false, keys_confirmed: "
            "{\"k\": true} }");
}

// ---- Config2 ----

TEST_F(ConfigStoreTest, PlainPinAndProxyPasswordAreSealedExactlyOnce) {
  write_file(file("2"),
             "unlock_pin = '1234'\n"
             "[socks]\nproxy = 'socks5://h:1080'\nusername = 'u'\npassword = 'pp'\n");
  ConfigStore& store = restart();
  const Config2 c = store.get_config2();
  EXPECT_EQ(c.unlock_pin, "1234");
  ASSERT_TRUE(c.socks.has_value());
  EXPECT_EQ(c.socks->password, "pp");
  EXPECT_EQ(stores("2"), 1);

  const toml::table t = parse("2");
  const std::string pin = *t["unlock_pin"].value<std::string>();
  EXPECT_EQ(pin.size(), 2 + 4 * ((4 + 16 + 2) / 3));
  EXPECT_EQ(ps::unprotect_text(pin, machine_keys()).value, "1234");
  EXPECT_EQ(ps::unprotect_text(*t["socks"]["password"].value<std::string>(), machine_keys()).value,
            "pp");
  EXPECT_EQ(t["socks"]["proxy"].value<std::string>(), "socks5://h:1080");

  ConfigStore& again = restart();
  EXPECT_EQ(again.get_config2(), c);
  EXPECT_EQ(stores("2"), 0);
}

TEST_F(ConfigStoreTest, SocksValueThatIsNoTableOrShortArrayFailsTheRecord) {
  struct Case {
    const char* name;
    std::string socks;
  };
  const Case kCases[] = {
      {"integer", "socks = 5"},
      {"string", "socks = 'socks5://h'"},
      {"boolean", "socks = true"},
      {"array of four", "socks = ['a', 'b', 'c', 'd']"},
      {"key twice", "[socks]\nproxy = 'a'\nproxy = 'b'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(file("2"), "rendezvous_server = 'rs.example'\nserial = 9\n" + c.socks + "\n");
    LogCapture log;
    ConfigStore& store = restart();
    EXPECT_EQ(store.get_config2(), Config2{});
    EXPECT_TRUE(log.contains("Failed to load config '"));
    EXPECT_TRUE(log.contains("Bad TOML data"));
  }
}

TEST_F(ConfigStoreTest, LenientFieldsOfConfig2) {
  struct Case {
    const char* name;
    std::string text;
    Config2 expected;
  };
  Config2 array_socks;
  array_socks.socks = Socks5Server{"h:1", "", ""};
  Config2 inline_socks;
  inline_socks.socks = Socks5Server{"", "u", ""};
  Config2 big_nat;
  big_nat.serial = 4;
  Config2 one_bad_option;
  one_bad_option.options = {{"a", "1"}, {"c", "3"}};
  const Case kCases[] = {
      {"socks as array of two", "socks = ['h:1', 7]\n", array_socks},
      {"inline socks table, odd member types", "socks = {username = 'u', password = 3, x = 1}\n",
       inline_socks},
      {"nat_type beyond 32 bits and as string", "nat_type = 4294967296\nserial = 4\n", big_nat},
      {"nat_type string", "nat_type = '1'\nserial = 4\n", big_nat},
      {"one non-string option drops only that entry", "[options]\na = '1'\nb = 2\nc = '3'\n",
       one_bad_option},
      {"options not a table", "options = 'x'\n", Config2{}},
      {"unknown keys skipped", "colour = 'blue'\n[extra]\nx = 1\n", Config2{}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(file("2"), c.text);
    EXPECT_EQ(restart().get_config2(), c.expected);
  }
}

TEST_F(ConfigStoreTest, SetConfig2StoresOnlyOnChange) {
  ConfigStore& store = restart();
  Config2 c = store.get_config2();
  EXPECT_FALSE(store.set_config2(c));
  EXPECT_EQ(stores("2"), 0);
  EXPECT_FALSE(fs::exists(file("2")));

  c.options = {{"b", "2"}, {"a", "1"}};
  EXPECT_TRUE(store.set_config2(c));
  EXPECT_EQ(stores("2"), 1);
  Config2 same = c;
  same.options = {{"a", "1"}, {"b", "2"}};
  EXPECT_FALSE(store.set_config2(same));
  EXPECT_EQ(stores("2"), 1);
  EXPECT_FALSE(parse("2").contains("socks"));

  // A PIN over 128 characters stays in memory and is written empty.
  c.unlock_pin = std::string(129, '7');
  EXPECT_TRUE(store.set_config2(c));
  EXPECT_EQ(store.get_config2().unlock_pin, c.unlock_pin);
  EXPECT_EQ(parse("2")["unlock_pin"].value<std::string>(), "");

  // An empty proxy password is written empty, not sealed.
  c.socks = Socks5Server{"h:1", "u", ""};
  EXPECT_TRUE(store.set_config2(c));
  EXPECT_EQ(parse("2")["socks"]["password"].value<std::string>(), "");
  EXPECT_EQ(restart().get_config2().socks, c.socks);
}

TEST_F(ConfigStoreTest, ModifyStoresUnderTheLockOnlyWhenChanged) {
  ConfigStore& store = restart();
  EXPECT_FALSE(store.modify_config2([](Config2&) { return false; }));
  EXPECT_EQ(stores("2"), 0);
  EXPECT_TRUE(store.modify_config2([](Config2& c) {
    c.nat_type = 2;
    return true;
  }));
  EXPECT_EQ(stores("2"), 1);
  EXPECT_EQ(parse("2")["nat_type"].value<int64_t>(), 2);
  EXPECT_EQ(store.read_config2([](const Config2& c) { return c.nat_type; }), 2);
}

// ---- LocalConfig ----

TEST_F(ConfigStoreTest, LocalConfigCarriesFieldsItDoesNotUse) {
  write_file(file("_local"),
             "remote_id = '12345'\n"
             "kb_layout_type = 'ISO'\n"
             "size = [10, -20, 300, 4000]\n"
             "fav = ['1', '2']\n"
             "stranger = 'dropped'\n"
             "[options]\nlang = 'de'\n"
             "[ui_flutter]\nwindow = '{\"w\":1}'\n");
  ConfigStore& store = restart();
  const LocalConfig before = store.get_local_config();
  EXPECT_EQ(before.remote_id, "12345");
  EXPECT_EQ(before.size[1], -20);
  EXPECT_EQ(stores("_local"), 0);

  EXPECT_TRUE(store.modify_local_config([](LocalConfig& c) {
    c.options["theme"] = "dark";
    return true;
  }));
  const toml::table t = parse("_local");
  EXPECT_EQ(t["remote_id"].value<std::string>(), "12345");
  EXPECT_EQ(t["kb_layout_type"].value<std::string>(), "ISO");
  EXPECT_EQ(t["size"][3].value<int64_t>(), 4000);
  EXPECT_EQ(t["fav"][1].value<std::string>(), "2");
  EXPECT_EQ(t["ui_flutter"]["window"].value<std::string>(), "{\"w\":1}");
  EXPECT_EQ(t["options"]["lang"].value<std::string>(), "de");
  EXPECT_EQ(t["options"]["theme"].value<std::string>(), "dark");
  EXPECT_FALSE(t.contains("stranger"));

  LocalConfig expected = before;
  expected.options["theme"] = "dark";
  EXPECT_EQ(restart().get_local_config(), expected);
}

TEST_F(ConfigStoreTest, LenientFieldsOfLocalConfig) {
  struct Case {
    const char* name;
    std::string text;
    LocalConfig expected;
  };
  LocalConfig fav_kept;
  fav_kept.fav = {"a", "b"};
  LocalConfig ui_kept;
  ui_kept.ui_flutter = {{"x", "1"}};
  const Case kCases[] = {
      {"size of three", "size = [1, 2, 3]\n", LocalConfig{}},
      {"size of five", "size = [1, 2, 3, 4, 5]\n", LocalConfig{}},
      {"size out of range", "size = [1, 2, 3, 2147483648]\n", LocalConfig{}},
      {"a number among favourites drops only the number", "fav = ['a', 5, 'b']\n", fav_kept},
      {"ui_flutter bad entry dropped", "[ui_flutter]\nx = '1'\ny = false\n", ui_kept},
      {"remote_id of another type", "remote_id = 5\n", LocalConfig{}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(file("_local"), c.text);
    EXPECT_EQ(restart().get_local_config(), c.expected);
  }
}

TEST_F(ConfigStoreTest, LocalConfigWithOnlyOptionsWritesAllSixKeys) {
  write_file(file("_local"), "[options]\na = 'b'\n");
  ConfigStore& store = restart();
  store.modify_local_config([](LocalConfig& c) {
    c.options["c"] = "d";
    return true;
  });
  const toml::table t = parse("_local");
  for (const char* key : {"remote_id", "kb_layout_type", "size", "fav", "options", "ui_flutter"}) {
    EXPECT_TRUE(t.contains(key)) << key;
  }
}

}  // namespace
}  // namespace zel_common::config

namespace zel_common::config {
namespace {

// Every accessor at once from several threads, the key-pair job on a real thread of its
// own and the public key as key source, so that each store also takes KEY_PAIR. A lock
// taken out of order would hang here.
TEST_F(ConfigStoreTest, AccessorsFromManyThreadsWithTheKeyPairJobRunning) {
  uuid_.reset();
  std::mutex threads_mutex;
  std::vector<std::thread> job_threads;
  StoreEnv env = make_env();
  env.on_store = [](std::string_view) {};  // stores of different records run in parallel
  env.spawn_detached = [&](std::function<void()> job) {
    std::lock_guard lock(threads_mutex);
    job_threads.emplace_back(std::move(job));
  };
  ConfigStore store(env);

  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&store, i] {
      for (int round = 0; round < 20; ++round) {
        switch ((i + round) % 5) {
          case 0: store.get_id(); break;
          case 1: store.get_key_pair(); break;
          case 2:
            store.modify_config2([&](Config2& c) {
              c.unlock_pin = std::to_string(i * 100 + round);
              return true;
            });
            break;
          case 3:
            store.modify_config([&](Config& c) {
              c.password = "pw" + std::to_string(round);
              return store.modify_config2([&](Config2& c2) {
                c2.options["by"] = std::to_string(i);
                return true;
              });
            });
            break;
          default: store.set_key_confirmed(round % 2 == 0); break;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  {
    std::lock_guard lock(threads_mutex);
    for (auto& t : job_threads) t.join();
  }
  const KeyPair pair = store.get_key_pair();
  EXPECT_EQ(store.get_config().key_pair, pair);
  EXPECT_EQ(store.get_id(), kMacId);

  ConfigStore& again = restart();
  EXPECT_EQ(again.get_id(), kMacId);
  EXPECT_EQ(again.get_config2().unlock_pin, store.get_config2().unlock_pin);
  EXPECT_EQ(again.get_config().password, store.get_config().password);
}

}  // namespace
}  // namespace zel_common::config

namespace zel_common::config {
namespace {

// With the real detached thread, dropping the store waits for the key pair to be stored.
TEST_F(ConfigStoreTest, DestroyingTheStoreWaitsForTheKeyPairJob) {
  StoreEnv env = make_env();
  env.spawn_detached = StoreEnv::system().spawn_detached;
  KeyPair pair;
  {
    ConfigStore store(env);
    pair = store.get_key_pair();
  }
  const toml::table t = parse("");
  ASSERT_EQ(t["key_pair"][1].as_array()->size(), 32u);
  EXPECT_EQ(t["key_pair"][1][31].value<int64_t>(), pair.public_key[31]);
}

}  // namespace
}  // namespace zel_common::config

namespace zel_common::config {
namespace {

using testing::TestStore;

// A thread of a writer test, joined when it goes out of scope. Stores still held are let go
// first, so that a thread waiting for one can end. Declare it after what it uses.
class StoreThread {
 public:
  StoreThread(TestStore& t, std::function<void()> body) : t_(&t), thread_(std::move(body)) {}
  StoreThread(StoreThread&&) = default;
  ~StoreThread() {
    if (!thread_.joinable()) return;
    t_->release_stores();
    thread_.join();
  }
  void join() { thread_.join(); }

 private:
  TestStore* t_;
  std::thread thread_;
};

// The file as it stands; none while it is missing or unreadable (not yet stored, say).
std::optional<toml::table> read_table(const std::filesystem::path& file) {
  try {
    return toml::parse_file(file.string());
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

bool file_has_option(const std::filesystem::path& file, const std::string& key,
                     const std::string& value) {
  const std::optional<toml::table> t = read_table(file);
  return t && (*t)["options"][key].value<std::string>() == value;
}

bool set_option(ConfigStore& store, const std::string& key, const std::string& value) {
  return store.modify_config2([&](Config2& c) {
    if (c.options[key] == value) return false;
    c.options[key] = value;
    return true;
  });
}

bool wait_for(const std::function<bool()>& done,
              std::chrono::seconds within = std::chrono::seconds(20)) {
  const auto limit = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Sets made while a store is being written wait for the next one, which writes all of them
// at once; none returns before its own change is in the file.
TEST(ConfigStoreWriter, SetsWaitingForAStoreAreWrittenTogether) {
  TestStore t;
  ConfigStore& store = t.store();
  store.get_config2();
  t.hold_stores();
  StoreThread first(t, [&] { set_option(store, "first", "1"); });
  ASSERT_TRUE(wait_for([&] { return t.writes("2") == 1; }));

  constexpr int kSetters = 8;
  std::atomic<int> returned = 0;
  std::atomic<int> returned_before_on_disk = 0;
  std::vector<StoreThread> setters;
  for (int i = 0; i < kSetters; ++i) {
    setters.emplace_back(t, [&, i] {
      const std::string key = "k" + std::to_string(i);
      set_option(store, key, "v");
      if (!file_has_option(t.file("2"), key, "v")) ++returned_before_on_disk;
      ++returned;
    });
  }
  // Every setter has changed memory and waits.
  ASSERT_TRUE(wait_for([&] { return store.get_config2().options.size() == kSetters + 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(returned, 0);
  EXPECT_EQ(t.writes("2"), 1);

  t.release_stores();
  first.join();
  for (auto& s : setters) s.join();
  EXPECT_EQ(returned_before_on_disk, 0);
  EXPECT_EQ(t.writes("2"), 2) << "the eight waiting sets share one store";
  for (int i = 0; i < kSetters; ++i)
    EXPECT_TRUE(file_has_option(t.file("2"), "k" + std::to_string(i), "v"));
  EXPECT_TRUE(file_has_option(t.file("2"), "first", "1"));
}

// Inside a WaitsDeferred scope a set returns at once; its ticket says when it is on disk.
TEST(ConfigStoreWriter, DeferredSetsJoinATicketThatWakesItsWaiter) {
  // The waiter's state outlives the store: its writer may run the waiter as the store ends.
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  bool both_on_disk_when_woken = false;
  TestStore t;
  ConfigStore& store = t.store();
  store.get_config2();
  store.get_local_config();
  ConfigStore::StoreTicket ticket;
  t.hold_stores();
  {
    ConfigStore::WaitsDeferred deferred(store);
    EXPECT_TRUE(set_option(store, "a", "1"));
    EXPECT_FALSE(set_option(store, "a", "1")) << "no change, no store";
    EXPECT_TRUE(store.modify_local_config([](LocalConfig& c) {
      c.remote_id = "123";
      return true;
    }));
    ticket = deferred.ticket();
  }
  EXPECT_FALSE(ticket.empty());
  EXPECT_FALSE(store.stored(ticket));

  ASSERT_TRUE(store.when_stored(ticket, [&] {
    std::lock_guard lock(m);
    const std::optional<toml::table> local = read_table(t.file("_local"));
    both_on_disk_when_woken = file_has_option(t.file("2"), "a", "1") && local &&
                              (*local)["remote_id"].value<std::string>() == "123";
    woken = true;
    cv.notify_all();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(m);
    EXPECT_FALSE(woken);
  }
  t.release_stores();
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return woken; }));
  }
  EXPECT_TRUE(both_on_disk_when_woken);
  EXPECT_TRUE(store.stored(ticket));
  EXPECT_FALSE(store.when_stored(ticket, [] { FAIL() << "already stored"; }));
  EXPECT_FALSE(
      store.when_stored(ConfigStore::StoreTicket{}, [] { FAIL() << "nothing to wait for"; }));
}

// Queues a store of the record as it stands, and waits for it.
void store_again(ConfigStore& store, ConfigStore::Record record) {
  const auto unchanged_but_stored = [](auto&) { return true; };
  switch (record) {
    case ConfigStore::kConfigRecord: store.modify_config(unchanged_but_stored); break;
    case ConfigStore::kConfig2Record: store.modify_config2(unchanged_but_stored); break;
    case ConfigStore::kLocalRecord: store.modify_local_config(unchanged_but_stored); break;
    case ConfigStore::kRecordCount: break;
  }
}

// A set that finds its values already in memory, put there by a change whose store is still
// being written, returns only once that store has completed, on each record; in a
// WaitsDeferred scope it takes that store's ticket. It makes no store of its own, and once
// the record is on disk there is nothing to wait for. The other records are stored three
// times first, so that their change numbers differ from this record's: a set waiting on
// another record's number would return early or not at all.
TEST(ConfigStoreWriter, SetsThatChangeNothingWaitForTheStoreHoldingTheirValues) {
  struct Case {
    const char* name;
    ConfigStore::Record record;
    const char* suffix;
    std::function<bool(ConfigStore&)> set;  // true when it changed the record
    std::function<bool(const toml::table&)> on_disk;
  };
  const Case kCases[] = {
      {"Config", ConfigStore::kConfigRecord, "",
       [](ConfigStore& s) {
         return s.modify_config([](Config& c) {
           if (c.salt == "same") return false;
           c.salt = "same";
           return true;
         });
       },
       [](const toml::table& t) { return t["salt"].value<std::string>() == "same"; }},
      {"Config2", ConfigStore::kConfig2Record, "2",
       [](ConfigStore& s) { return set_option(s, "k", "same"); },
       [](const toml::table& t) { return t["options"]["k"].value<std::string>() == "same"; }},
      {"LocalConfig", ConfigStore::kLocalRecord, "_local",
       [](ConfigStore& s) {
         return s.modify_local_config([](LocalConfig& c) {
           if (c.remote_id == "same") return false;
           c.remote_id = "same";
           return true;
         });
       },
       [](const toml::table& t) { return t["remote_id"].value<std::string>() == "same"; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestStore t;
    ConfigStore& store = t.store();
    store.get_config();
    store.get_config2();
    store.get_local_config();
    for (size_t other = 0; other < ConfigStore::kRecordCount; ++other) {
      if (other == c.record) continue;
      for (int i = 0; i < 3; ++i) store_again(store, static_cast<ConfigStore::Record>(other));
    }
    t.reset_writes();
    t.hold_stores();
    StoreThread changer(t, [&] { EXPECT_TRUE(c.set(store)); });
    ASSERT_TRUE(wait_for([&] { return t.writes(c.suffix) == 1; }));

    std::atomic<bool> returned = false;
    bool on_disk_when_returned = false;
    StoreThread same(t, [&] {
      EXPECT_FALSE(c.set(store));
      const std::optional<toml::table> file = read_table(t.file(c.suffix));
      on_disk_when_returned = file && c.on_disk(*file);
      returned = true;
    });
    ConfigStore::StoreTicket ticket;
    {
      ConfigStore::WaitsDeferred deferred(store);
      EXPECT_FALSE(c.set(store));
      ticket = deferred.ticket();
    }
    EXPECT_FALSE(ticket.empty());
    EXPECT_FALSE(store.stored(ticket));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned) << "returned before the store of its values";

    t.release_stores();
    changer.join();
    if (!wait_for([&] { return returned.load(); }, std::chrono::seconds(5))) {
      ADD_FAILURE() << "still waiting after the store of its values completed";
      // Stores of the record until the number it waits for is reached, so it can be joined.
      for (int i = 0; i < 10 && !returned; ++i) store_again(store, c.record);
    }
    same.join();
    EXPECT_TRUE(on_disk_when_returned);
    EXPECT_TRUE(store.stored(ticket));
    EXPECT_EQ(t.writes(c.suffix), 1) << "no store of its own";
    {
      ConfigStore::WaitsDeferred deferred(store);
      EXPECT_FALSE(c.set(store));
      EXPECT_TRUE(store.stored(deferred.ticket()));
    }
  }
}

// A clean exit waits for stores that were handed to the writer and not yet written.
TEST(ConfigStoreWriter, CleanExitWaitsForStoresStillQueued) {
  TestStore t;
  ConfigStore& store = t.store();
  store.get_config2();
  t.hold_stores();
  {
    ConfigStore::WaitsDeferred deferred(store);
    set_option(store, "late", "1");
  }
  std::atomic<bool> exited = false;
  StoreThread exit_path(t, [&] {
    store.store_unstored();
    exited = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(exited);
  t.release_stores();
  exit_path.join();
  EXPECT_TRUE(file_has_option(t.file("2"), "late", "1"));
}

// Destroying the store writes what is still queued.
TEST(ConfigStoreWriter, DestroyingTheStoreWritesWhatIsQueued) {
  TestStore t;
  {
    ConfigStore::WaitsDeferred deferred(t.store());
    set_option(t.store(), "queued", "1");
  }
  t.open();
  EXPECT_TRUE(file_has_option(t.file("2"), "queued", "1"));
  EXPECT_EQ(t.store().get_config2().options["queued"], "1");
}

}  // namespace
}  // namespace zel_common::config
