#include "src/common/custom_client.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "libs/zel_common/src/config/config_paths.h"
#include "libs/zel_common/src/config/password_security.h"
#include "libs/zel_common/src/config/settings_maps.h"
#include "tests/src/platform/fake_platform.h"
#include "tests/test_support.h"

namespace libquorvane::common {
namespace {

namespace cfg = zel_common::config;
using cfg::OptionMap;
using quorvane::testing::LogCapture;

// A signing pair made for this run only; nothing of it is kept.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // sodium_init must come before the key pair is made. It returns 1 if the library is already set
  // up, as for a second Signer, so only a negative value is a failure.
  Signer() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
  }
  // sodium_memzero is used because the compiler may drop a plain memset on an object about to die.
  ~Signer() { sodium_memzero(sk, sizeof sk); }
  std::string public_key() const {
    return zel_common::password_security::base64_encode(pk, sizeof pk);
  }
  // Gives the signature followed by the message in one buffer, hence the extra crypto_sign_BYTES.
  // The last byte of the result is therefore the last byte of the message.
  std::vector<uint8_t> sign_raw(std::string_view message) const {
    std::vector<uint8_t> out(crypto_sign_BYTES + message.size());
    unsigned long long len = 0;
    crypto_sign(out.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                message.size(), sk);
    out.resize(len);
    return out;
  }
  std::string sign(std::string_view message) const {
    auto raw = sign_raw(message);
    return zel_common::password_security::base64_encode(raw.data(), raw.size());
  }
};

// Starts and ends every test with the maps and the name at their start values.
class CustomClient : public ::testing::Test {
 protected:
  CustomClient() { cfg::reset_settings_maps(); }
  ~CustomClient() override {
    cfg::reset_settings_maps();
    cfg::APP_NAME.set(std::string(cfg::kDefaultAppName));
  }

  // Copies of the eight maps, so that one == can compare the whole state at two moments.
  struct Maps {
    OptionMap def, ovr, local_def, local_ovr, display_def, display_ovr, builtin, hard;
    bool operator==(const Maps&) const = default;
  };
  // Filled by position: the order here must follow the members of Maps. They share one type, so a
  // swapped pair would still compile.
  static Maps maps() {
    return Maps{cfg::DEFAULT_SETTINGS.snapshot(),         cfg::OVERRIDE_SETTINGS.snapshot(),
                cfg::DEFAULT_LOCAL_SETTINGS.snapshot(),   cfg::OVERRIDE_LOCAL_SETTINGS.snapshot(),
                cfg::DEFAULT_DISPLAY_SETTINGS.snapshot(), cfg::OVERRIDE_DISPLAY_SETTINGS.snapshot(),
                cfg::BUILTIN_SETTINGS.snapshot(),         cfg::HARD_SETTINGS.snapshot()};
  }

  Signer signer;
};

// Covers the ways a name can go: view-only and view_only carry different values for one display
// entry, foo and enable_keyboard are in no list, and theme, approve-mode and hide-tray each belong
// to one kind. allow-hostname-as-id stands under both default and override with different values.
// The members that are not strings, such as skipped and numeric, must turn up in no map.
constexpr const char* kFullConfig = R"({
  "app-name": "Acme Remote",
  "default-settings": {
    "view-only": "Y", "view_only": "1", "foo": "f", "enable_keyboard": "N",
    "theme": "dark", "approve-mode": "password", "hide-tray": "Y", "skipped": 5,
    "also-skipped": ["x"], "allow-hostname-as-id": "N"
  },
  "override-settings": {
    "proxy-url": "http://proxy.example:3128", "allow-hostname-as-id": "Y", "lang": "fr",
    "zoom-cursor": "N"
  },
  "password": "hard-pw",
  "custom-flag": "on",
  "numeric": 7,
  "object": {"a": "b"}
})";

// Whole maps are compared, so a stray entry fails the test as surely as a missing one.
TEST_F(CustomClient, SignedFileRenamesTheAppAndFillsEveryMap) {
  ASSERT_TRUE(read_custom_client(signer.sign(kFullConfig), signer.public_key()));
  EXPECT_EQ(cfg::APP_NAME.get(), "Acme Remote");

  Maps m = maps();
  // Names without a list entry go to every map of their kind, in both spellings.
  const OptionMap unlisted{{"enable-keyboard", "N"},
                           {"enable_keyboard", "N"},
                           {"foo", "f"},
                           {"view-only", "1"},
                           {"view_only", "1"}};
  // insert keeps the value already in base when a key is in both, so extra can add names but not
  // change them.
  auto with = [&](OptionMap base, const OptionMap& extra) {
    base.insert(extra.begin(), extra.end());
    return base;
  };
  // "view-only" matches the display entry "view_only"; the literal "view_only" does not and
  // lands everywhere (its display entry then holds the later write).
  EXPECT_EQ(m.display_def, with(unlisted, {}));
  EXPECT_EQ(m.local_def, with(unlisted, {{"theme", "dark"}}));
  EXPECT_EQ(m.def, with(unlisted, {{"approve-mode", "password"}}));
  EXPECT_EQ(m.display_ovr, (OptionMap{{"zoom-cursor", "N"}}));
  EXPECT_EQ(m.local_ovr, (OptionMap{{"lang", "fr"}}));
  EXPECT_EQ(m.ovr, (OptionMap{{"proxy-url", "http://proxy.example:3128"}}));
  // Override runs after default, so it wins in the map both kinds write.
  EXPECT_EQ(m.builtin, with(unlisted, {{"hide-tray", "Y"}, {"allow-hostname-as-id", "Y"}}));
  // Top-level strings other than the app name land here; numeric and object are dropped.
  EXPECT_EQ(m.hard, (OptionMap{{"password", "hard-pw"}, {"custom-flag", "on"}}));
}

// Without its underscore twin, view-only is stored once, under the spelling of the list,
// view_only, and the other default maps stay empty.
TEST_F(CustomClient, ListedNameGoesOnlyToItsCategory) {
  ASSERT_TRUE(read_custom_client(signer.sign(R"({"default-settings":{"view-only":"Y"}})"),
                                 signer.public_key()));
  Maps m = maps();
  EXPECT_EQ(m.display_def, (OptionMap{{"view_only", "Y"}}));
  EXPECT_TRUE(m.def.empty());
  EXPECT_TRUE(m.local_def.empty());
  EXPECT_TRUE(m.builtin.empty());
}

// Each row fails at one stage, named by its log text: base64, public key, signature or JSON.
// Nothing may be applied before the whole text has parsed, or the row with trailing text would
// already have set the name.
TEST_F(CustomClient, FilesThatFailChangeNothing) {
  Signer other;
  // This message has 31 bytes, 95 with the signature. 95 is not a multiple of 3, so the base64
  // text ends in one '='. The row on missing padding needs that: with no '=' to find, substr would
  // keep the full, valid text.
  const std::string good = signer.sign(R"({"app-name":"X","password":"p"})");
  std::vector<uint8_t> tampered = signer.sign_raw(R"({"app-name":"X","password":"p"})");
  // Changes one bit of the closing brace and leaves the signature as it was.
  tampered.back() ^= 1;
  struct Case {
    const char* name;
    std::string text;
    std::string key;
    const char* log;
  };
  // "AAAA" is valid base64 for three bytes, so it passes decoding and then fails as too short,
  // both as a key and as a signed message.
  const Case kCases[] = {
      {"not base64", "not base64!", signer.public_key(), "Failed to decode custom client config"},
      {"line break inside", good.substr(0, 20) + "\n" + good.substr(20), signer.public_key(),
       "Failed to decode custom client config"},
      {"missing padding", good.substr(0, good.find('=')), signer.public_key(),
       "Failed to decode custom client config"},
      {"no key built in", good, "", "Failed to parse public key of custom client"},
      {"key of the wrong length", good, "AAAA", "Failed to parse public key of custom client"},
      {"wrong key", good, other.public_key(), "Failed to dec custom client config"},
      {"message changed",
       zel_common::password_security::base64_encode(tampered.data(), tampered.size()),
       signer.public_key(), "Failed to dec custom client config"},
      {"shorter than a signature", "AAAA", signer.public_key(),
       "Failed to dec custom client config"},
      {"not JSON", signer.sign("{\"app-name\":"), signer.public_key(),
       "Failed to parse custom client config"},
      {"not an object", signer.sign(R"(["app-name","X"])"), signer.public_key(),
       "Failed to parse custom client config"},
      {"trailing text", signer.sign(R"({"app-name":"X"} x)"), signer.public_key(),
       "Failed to parse custom client config"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Maps before = maps();
    LogCapture logs;
    EXPECT_FALSE(read_custom_client(c.text, c.key));
    EXPECT_TRUE(logs.contains(c.log));
    // Exactly one line per failure; the assertion also guards the index below.
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].target, "libquorvane::common");
    EXPECT_EQ(cfg::APP_NAME.get(), cfg::kDefaultAppName);
    EXPECT_TRUE(maps() == before);
  }
}

TEST_F(CustomClient, AppNameThatWouldMovePathsIsIgnored) {
  // Raw JSON values with their quotes, so that 5 and null can stand beside the strings. A bad name
  // does not fail the file: read_custom_client still returns true.
  const char* kNames[] = {R"("")",     R"(".")",        R"("..")", R"("a/b")",
                          R"("/abs")", R"("a\u0000b")", "5",       "null"};
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    // Without this, "other" from the row before would satisfy the check on HARD_SETTINGS even if
    // this row stored nothing.
    cfg::reset_settings_maps();
    std::string json = std::string(R"({"app-name":)") + name + R"(,"other":"x"})";
    ASSERT_TRUE(read_custom_client(signer.sign(json), signer.public_key()));
    EXPECT_EQ(cfg::APP_NAME.get(), cfg::kDefaultAppName);
    // The rest of the file still applies, and the name never becomes a hard setting.
    EXPECT_EQ(cfg::HARD_SETTINGS.snapshot(), (OptionMap{{"other", "x"}}));
  }
}

// The later of two equal keys wins at the top level and inside a settings object alike. A
// default-settings member that is a string is skipped without failing the file, and does not
// become a hard setting either.
TEST_F(CustomClient, LaterOfTwoMembersCountsAndOddSettingsAreSkipped) {
  ASSERT_TRUE(read_custom_client(
      signer.sign(R"({"app-name":"First","app-name":"Second","default-settings":"str",
                     "override-settings":{"k":"1","k":"2"},"password":"a","password":"b"})"),
      signer.public_key()));
  EXPECT_EQ(cfg::APP_NAME.get(), "Second");
  EXPECT_EQ(cfg::HARD_SETTINGS.snapshot(), (OptionMap{{"password", "b"}}));
  EXPECT_EQ(cfg::OVERRIDE_SETTINGS.snapshot(), (OptionMap{{"k", "2"}}));
  EXPECT_TRUE(cfg::DEFAULT_SETTINGS.snapshot().empty());
}

TEST_F(CustomClient, LoadsTheFileBesideTheExecutable) {
  quorvane::testing::TempDir dir;
  quorvane::testing::FakePlatform platform;
  platform.executable = dir.path() / "MacOS" / "quorvane-service";
  // The path keeps its ".." unresolved, so MacOS has to exist for the system to walk through it to
  // Resources.
  std::filesystem::create_directories(dir.path() / "MacOS");
  const auto path = custom_client_path(*platform.executable);
  EXPECT_EQ(path, dir.path() / "MacOS/../Resources/custom.txt");

  {
    // No file, or a directory in its place: silently nothing.
    LogCapture logs;
    load_custom_client(platform, signer.public_key());
    std::filesystem::create_directories(path);
    load_custom_client(platform, signer.public_key());
    EXPECT_TRUE(logs.lines().empty());
    // Removes only the directory named custom.txt. Its parent Resources, made by
    // create_directories above, stays and is needed by the writes below.
    std::filesystem::remove(path);
  }
  {
    LogCapture logs;
    // These bytes are not valid UTF-8, so the failure comes from reading the text, before any
    // base64 decoding.
    quorvane::testing::write_file(path, "\xff\xfe");
    load_custom_client(platform, signer.public_key());
    EXPECT_TRUE(logs.contains("Failed to read custom client config"));
  }
  // White space around the text, Unicode spaces included, is ignored.
  quorvane::testing::write_file(
      path, "\xe2\x80\x83 \n" + signer.sign(R"({"app-name":"Acme"})") + "\r\n\xc2\xa0");
  load_custom_client(platform, signer.public_key());
  EXPECT_EQ(cfg::APP_NAME.get(), "Acme");

  // Without an executable path nothing is read.
  cfg::APP_NAME.set(std::string(cfg::kDefaultAppName));
  // The signed file is still on disk, so the name staying at its default shows that the file was
  // not read.
  platform.executable.reset();
  load_custom_client(platform, signer.public_key());
  EXPECT_EQ(cfg::APP_NAME.get(), cfg::kDefaultAppName);
}

// Whatever key the build carries (none by default: every file is refused), a file signed
// by anyone else is refused with it.
TEST_F(CustomClient, BuiltInKeyRejectsFilesItDidNotSign) {
  // The refusal below would mean nothing if the two keys were equal.
  ASSERT_NE(custom_client_key(), signer.public_key());
  EXPECT_FALSE(read_custom_client(signer.sign(R"({"app-name":"X"})")));
  EXPECT_EQ(cfg::APP_NAME.get(), cfg::kDefaultAppName);
}

}  // namespace
}  // namespace libquorvane::common
