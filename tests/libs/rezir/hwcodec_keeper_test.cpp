#include <toml++/toml.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libs/rezir/src/common/hwcodec.h"
#include "libs/zel_common/src/config/toml_writer.h"
#include "tests/test_support.h"

namespace rezir::common::hwcodec {
namespace {

using zel_common::log::Level;

constexpr const char* kDefaultCompact = R"({"signature":0,"ram_encode":[],"ram_decode":[]})";
constexpr const char* kDefaultPretty =
    "{\n  \"signature\": 0,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}";
// Carries mc_name and omits signature and ram_decode. kVp9Compact is the same record written back,
// with the defaults filled in and mc_name gone.
constexpr const char* kVp9 =
    R"({"ram_encode":[{"name":"a","format":"VP9","priority":-3,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX","mc_name":"b"}]})";
constexpr const char* kVp9Compact =
    R"({"signature":0,"ram_encode":[{"name":"a","format":"VP9","priority":-3,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"}],"ram_decode":[]})";

class KeeperTest : public ::testing::Test {
 protected:
  // The cfg directory is not created by the fixture, so a set has to create it before it can store
  // anything.
  std::filesystem::path file() const { return dir.path() / "cfg" / "Quorvane_hwcodec.toml"; }

  // The `config` string of the stored file, read with toml++; none when the file is not
  // exactly one such key.
  std::optional<std::string> stored_config() const {
    // toml++ reports a file it cannot open as a parse_error too, so a missing file also ends up as
    // no value.
    toml::table t;
    try {
      t = toml::parse_file(file().string());
    } catch (const toml::parse_error&) {
      return std::nullopt;
    }
    if (t.size() != 1) return std::nullopt;
    auto v = t["config"].value<std::string>();
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }
  std::optional<std::string> query() const {
    auto r = keeper.get_hwcodec_config();
    return r ? std::optional<std::string>(hwcodec_config_to_json(*r)) : std::nullopt;
  }

  // Must stay above keeper, whose callback reads dir through this: members are built in order and
  // destroyed in reverse, so dir outlives it.
  quorvane::testing::TempDir dir;
  HwCodecConfigKeeper keeper{[this] { return file(); }};
};

TEST_F(KeeperTest, NothingIsServedBeforeASetEvenWithAFileFromAnEarlierRun) {
  std::filesystem::create_directories(file().parent_path());
  // The file is valid and in the right place, so only the missing set explains the empty answer.
  // TOML single quotes take the JSON as it is, without escaping its double quotes.
  quorvane::testing::write_file(file(), std::string("config = '") + kVp9Compact + "'\n");
  EXPECT_FALSE(keeper.get_hwcodec_config().has_value());
  EXPECT_FALSE(keeper.is_hwcodec_config_set_by_ipc());
}

TEST_F(KeeperTest, SetStoresKeepsAndServes) {
  struct Case {
    const char* name;
    const char* text;
    const char* answer;
  };
  // A text that cannot be parsed is not ignored: it counts as a set, and the default record is
  // kept and stored. The entry with three elements discards the whole record.
  const Case kCases[] = {
      {"not JSON at all", "this is no record", kDefaultCompact},
      {"a bad entry", R"({"ram_encode":[["a","VP8",1]]})", kDefaultCompact},
      {"a valid record with mc_name", kVp9, kVp9Compact},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new keeper per case starts with nothing set, while the file is shared, so each case must
    // also replace what the previous one stored.
    HwCodecConfigKeeper fresh([this] { return file(); });
    fresh.set_hwcodec_config(c.text);
    EXPECT_TRUE(fresh.is_hwcodec_config_set_by_ipc());
    auto kept = fresh.get_hwcodec_config();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(hwcodec_config_to_json(*kept), c.answer);
    EXPECT_EQ(stored_config(), hwcodec_config_to_pretty_json(*kept));
  }
  EXPECT_EQ(stored_config(), std::optional<std::string>(
                                 hwcodec_config_to_pretty_json(*HwCodecConfig::deserialize(kVp9))));
}

TEST_F(KeeperTest, DefaultRecordFileForm) {
  keeper.set_hwcodec_config("");
  EXPECT_EQ(stored_config(), kDefaultPretty);
  // Mode 0600, like every record file.
  EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(KeeperTest, TheLatestSetWins) {
  keeper.set_hwcodec_config(kVp9);
  // This text names no lists, and the earlier VP9 entry is gone afterwards: a set replaces the
  // record and does not merge into it.
  keeper.set_hwcodec_config(R"({"signature":9})");
  EXPECT_EQ(query(), R"({"signature":9,"ram_encode":[],"ram_decode":[]})");
  EXPECT_EQ(stored_config(), "{\n  \"signature\": 9,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}");
}

TEST_F(KeeperTest, SetLogsTheRecord) {
  quorvane::testing::LogCapture log;
  keeper.set_hwcodec_config("[5]");
  // Fatal because the lines below index into the list.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].level, Level::Info);
  EXPECT_EQ(log.lines()[0].target, "rezir::common::hwcodec");
  EXPECT_EQ(log.lines()[0].message, "set hwcodec config");
  EXPECT_EQ(log.lines()[1].level, Level::Debug);
  EXPECT_EQ(log.lines()[1].message, "HwCodecConfig { signature: 5, ram_encode: [], ram_decode: [] }");
}

TEST_F(KeeperTest, FailedStoreStillUpdatesMemory) {
  // The configuration directory cannot be created: a file stands where it should be.
  quorvane::testing::write_file(dir.path() / "cfg", "x");
  quorvane::testing::LogCapture log;
  keeper.set_hwcodec_config("[5]");
  EXPECT_TRUE(log.contains("Failed to store _hwcodec config: "));
  EXPECT_EQ(query(), R"({"signature":5,"ram_encode":[],"ram_decode":[]})");
  EXPECT_TRUE(keeper.is_hwcodec_config_set_by_ipc());
}

TEST_F(KeeperTest, LargeRecordIsLoggedCutAndStoredWhole) {
  std::string json = R"({"signature":3,"ram_encode":[)";
  while (json.size() < (size_t{1} << 20)) json += R"(["e\u00e9","VP8",1,"AV_HWDEVICE_TYPE_DRM"],)";
  json += R"(["last","AV1",2,"AV_HWDEVICE_TYPE_NONE"]]})";
  const auto record = HwCodecConfig::deserialize(json);
  ASSERT_TRUE(record.has_value());
  quorvane::testing::LogCapture log;
  keeper.set_hwcodec_config(json);
  ASSERT_EQ(log.lines().size(), 2u);
  const std::string& line = log.lines()[1].message;
  EXPECT_EQ(log.lines()[1].level, Level::Debug);
  EXPECT_EQ(line, fmt::format("{}", zel_common::log::bounded(record->fmt())));
  EXPECT_LE(line.size(), zel_common::log::kLoggedContentLimit + 40);
  EXPECT_EQ(stored_config(), hwcodec_config_to_pretty_json(*record));
  EXPECT_EQ(query(), hwcodec_config_to_json(*record));
}

// The file's text is the TOML string of the pretty text, in whichever form that takes.
TEST_F(KeeperTest, FileTextIsTheTomlOfThePrettyText) {
  struct Case {
    const char* name;
    std::string codec_name;
  };
  const Case kCases[] = {
      {"plain", "h264"},
      {"single quote", "it's"},
      {"three quotes", "a'''b"},
      {"delete character", "a\x7f"},
      {"long", std::string(100000, 'n') + "\xE2\x9C\x93"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HwCodecConfig record;
    record.ram_encode.push_back(CodecInfo{c.codec_name, std::nullopt, CodecKind::VP9, 1,
                                          HwDeviceType::AV_HWDEVICE_TYPE_DRM});
    zel_common::config::TomlWriter whole;
    whole.string("config", hwcodec_config_to_pretty_json(record));
    EXPECT_EQ(hwcodec_file_text(record), whole.text());
  }
}

TEST_F(KeeperTest, LeftoverTemporaryFilesOfTheFileAreRemoved) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  const std::string dead = std::to_string(child);
  const quorvane::testing::SleepingChild other;
  const std::string live = std::to_string(other.pid());
  const std::string own = std::to_string(getpid());
  struct Case {
    const char* name;
    std::string file;
    bool removed;
  };
  const Case kCases[] = {
      {"left by a dead process", "Quorvane_hwcodec." + dead + "_ThreadId(2)_1760000000000000001",
       true},
      {"of this process's pid, before any store", "Quorvane_hwcodec." + own + "_ThreadId(2)_5",
       true},
      {"of a live process", "Quorvane_hwcodec." + live + "_ThreadId(2)_1760000000000000002", false},
      {"of another record", "Quorvane." + dead + "_ThreadId(2)_3", false},
      {"not the store's naming", "Quorvane_hwcodec.old", false},
  };
  std::filesystem::create_directories(file().parent_path());
  for (const auto& c : kCases) {
    quorvane::testing::write_file(file().parent_path() / c.file, "partial");
  }
  keeper.remove_leftover_temp_files();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::filesystem::exists(file().parent_path() / c.file), !c.removed);
  }
}

}  // namespace
}  // namespace rezir::common::hwcodec
