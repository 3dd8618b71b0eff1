#include "libs/zel_common/src/config/trusted_devices.h"

#include <gtest/gtest.h>

#include <limits>

#include "libs/zel_common/src/config/password_security.h"
#include "tests/libs/zel_common/config/store_fixture.h"

namespace zel_common::config {
namespace {

using testing::SettingsGuard;
using testing::TestStore;

TrustedDevice device(Bytes hwid, int64_t time, std::string id = "id") {
  return TrustedDevice{std::move(hwid), time, std::move(id), "name", "Linux"};
}

std::string sealed(TestStore& t, std::string_view text) {
  return password_security::protect_text(text, kTrustedDevicesMaxBytes, t.store().key_source());
}

std::string opened(TestStore& t) {
  return password_security::unprotect_text(t.store().get_config2().trusted_devices,
                                           t.store().key_source())
      .value;
}

void put_stored(TestStore& t, std::string text) {
  t.store().modify_config2([&](Config2& c) {
    c.trusted_devices = std::move(text);
    return true;
  });
  t.reset_writes();
}

TEST(TrustedDevicesJson, WriterForm) {
  TrustedDeviceList list{
      TrustedDevice{{1, 255}, -5, "a\"b\\", std::string("\x01\b\f\n\r\t\x1f", 7), "\xc3\xa9"},
      TrustedDevice{{}, 7, "", "", ""},
  };
  EXPECT_EQ(encode_trusted_devices(list),
            "[{\"hwid\":[1,255],\"time\":-5,\"id\":\"a\\\"b\\\\\","
            "\"name\":\"\\u0001\\b\\f\\n\\r\\t\\u001f\",\"platform\":\"\xc3\xa9\"},"
            "{\"hwid\":[],\"time\":7,\"id\":\"\",\"name\":\"\",\"platform\":\"\"}]");
  EXPECT_EQ(encode_trusted_devices({}), "[]");
  EXPECT_EQ(decode_trusted_devices(encode_trusted_devices(list)).value(), list);
}

TEST(TrustedDevicesJson, ReaderAcceptsBothEntryFormsAndStringHwids) {
  const TrustedDeviceList expected{TrustedDevice{{'a', 'b'}, -3, "i", "n", "p"}};
  const char* kForms[] = {
      R"([{"hwid":[97,98],"time":-3,"id":"i","name":"n","platform":"p"}])",
      R"( [ [ "ab" , -3 , "i" , "n" , "p" ] ] )",
      R"([{"platform":"p","extra":{"x":[1,2]},"name":"n","id":"i","time":-3,"hwid":"a\u0062"}])",
  };
  for (const char* text : kForms) {
    SCOPED_TRACE(text);
    auto list = decode_trusted_devices(text);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(*list, expected);
    EXPECT_EQ(encode_trusted_devices(*list),
              R"([{"hwid":[97,98],"time":-3,"id":"i","name":"n","platform":"p"}])");
  }
}

TEST(TrustedDevicesJson, ReaderRejects) {
  const char* kBad[] = {
      "",
      "{}",
      "[1]",
      "[] x",
      R"([["ab",1,"i","n"]])",
      R"([["ab",1,"i","n","p","q"]])",
      R"([{"hwid":[1],"time":1,"id":"i","name":"n"}])",
      R"([{"hwid":[1],"hwid":[2],"time":1,"id":"i","name":"n","platform":"p"}])",
      R"([{"hwid":[256],"time":1,"id":"i","name":"n","platform":"p"}])",
      R"([{"hwid":[-1],"time":1,"id":"i","name":"n","platform":"p"}])",
      R"([{"hwid":[1.0],"time":1,"id":"i","name":"n","platform":"p"}])",
      R"([{"hwid":[1],"time":1e3,"id":"i","name":"n","platform":"p"}])",
      R"([{"hwid":[1],"time":1.5,"id":"i","name":"n","platform":"p"}])",
      R"([{"hwid":[1],"time":9223372036854775808,"id":"i","name":"n","platform":"p"}])",
      R"([{"hwid":[1],"time":1,"id":5,"name":"n","platform":"p"}])",
      R"([{"hwid":[1],"time":1,"id":"i","name":null,"platform":"p"}])",
      R"([{"hwid":{},"time":1,"id":"i","name":"n","platform":"p"}])",
      R"([{"hwid":[1],"time":1,"id":"\ud800","name":"n","platform":"p"}])",
  };
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decode_trusted_devices(text));
  }
  // The extremes of the time range are accepted.
  EXPECT_TRUE(decode_trusted_devices(
      R"([[[],9223372036854775807,"","",""],[[],-9223372036854775808,"","",""]])"));
}

TEST(TrustedDevicesExpiry, NinetyDaysToTheMillisecondWithoutOverflow) {
  const int64_t now = 1'760'000'000'000;
  struct Case {
    const char* name;
    int64_t time;
    int64_t now;
    bool expired;
  };
  const Case kCases[] = {
      {"exactly 90 days", now - kTrustedDeviceExpiryMs, now, false},
      {"one millisecond older", now - kTrustedDeviceExpiryMs - 1, now, true},
      {"future", now + 1000, now, false},
      {"largest time", std::numeric_limits<int64_t>::max(), now, false},
      {"smallest time", std::numeric_limits<int64_t>::min(), now, true},
      {"clock before the epoch counts as 0", -kTrustedDeviceExpiryMs, -5, false},
      {"clock before the epoch, older", -kTrustedDeviceExpiryMs - 1, -5, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trusted_device_expired(c.time, c.now), c.expired);
  }
  TrustedDeviceList list{device({1}, now - kTrustedDeviceExpiryMs - 1), device({2}, now),
                         device({3}, 0), device({4}, now - 1)};
  EXPECT_EQ(drop_expired(list, now), 2u);
  EXPECT_EQ(list, (TrustedDeviceList{device({2}, now), device({4}, now - 1)}));
}

TEST(TrustedDevices, SetStoresEveryCallAndDropsExpired) {
  SettingsGuard guard;
  TestStore t;
  TrustedDevices td(t.store());
  t.store().get_config2();
  TrustedDeviceList list{device({1}, t.now_ms), device({2}, t.now_ms - kTrustedDeviceExpiryMs - 1)};
  td.set_trusted_devices(list);
  td.set_trusted_devices(list);
  EXPECT_EQ(t.writes("2"), 2);
  const std::string kept = encode_trusted_devices({device({1}, t.now_ms)});
  EXPECT_EQ(opened(t), kept);
  EXPECT_EQ(td.get_trusted_devices_json(), kept);

  // A restart reads the same list from the file.
  t.open();
  TrustedDevices again(t.store());
  EXPECT_EQ(again.get_trusted_devices_json(), kept);
  EXPECT_EQ(t.writes("2"), 2);
}

TEST(TrustedDevices, SizeLimitIsOneMebibyte) {
  SettingsGuard guard;
  TestStore t;
  TrustedDevices td(t.store());
  const size_t base = encode_trusted_devices({device({}, t.now_ms, "")}).size();
  auto sized = [&](size_t bytes) {
    return TrustedDeviceList{device({}, t.now_ms, std::string(bytes - base, 'x'))};
  };
  td.set_trusted_devices(sized(kTrustedDevicesMaxBytes));
  EXPECT_EQ(t.writes("2"), 1);
  EXPECT_EQ(opened(t).size(), kTrustedDevicesMaxBytes);

  const std::string before = t.store().get_config2().trusted_devices;
  quorvane::testing::LogCapture logs;
  td.set_trusted_devices(sized(kTrustedDevicesMaxBytes + 1));
  EXPECT_TRUE(logs.contains("Trusted devices too large: 1048577"));
  EXPECT_EQ(t.writes("2"), 1);
  EXPECT_EQ(t.store().get_config2().trusted_devices, before);
  EXPECT_EQ(td.get_trusted_devices(), sized(kTrustedDevicesMaxBytes));
}

TEST(TrustedDevices, ClearStoresAnEmptyList) {
  SettingsGuard guard;
  TestStore t;
  TrustedDevices td(t.store());
  td.set_trusted_devices({device({1}, t.now_ms)});
  td.clear_trusted_devices();
  EXPECT_EQ(opened(t), "[]");
  EXPECT_TRUE(td.get_trusted_devices().empty());
  EXPECT_EQ(t.writes("2"), 2);
}

TEST(TrustedDevices, ReadsOfTheStoredField) {
  struct Case {
    const char* name;
    bool seal;
    std::string text;
    size_t entries;
    int writes;  // by two reads
  };
  const int64_t now = 1'760'000'000'000;  // the fixture's clock
  const std::string fresh = encode_trusted_devices({device({1}, now), device({2}, now)});
  const std::string one_expired =
      encode_trusted_devices({device({1}, now), device({2}, now - kTrustedDeviceExpiryMs - 1)});
  const Case kCases[] = {
      {"empty field", false, "", 0, 0},
      {"plain JSON is never rewritten by a read", false, fresh, 0, 0},
      {"sealed list", true, fresh, 2, 0},
      {"expired entries are written away once", true, one_expired, 1, 1},
      {"sealed text that is not a list", true, "{not json", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SettingsGuard guard;
    TestStore t;
    TrustedDevices td(t.store());
    const std::string stored = c.seal ? sealed(t, c.text) : c.text;
    put_stored(t, stored);
    EXPECT_EQ(td.get_trusted_devices().size(), c.entries);
    EXPECT_EQ(td.get_trusted_devices().size(), c.entries);
    EXPECT_EQ(t.writes("2"), c.writes);
    if (c.writes == 0) {
      EXPECT_EQ(t.store().get_config2().trusted_devices, stored);
    }
  }
}

TEST(TrustedDevices, RemoveByHardwareId) {
  SettingsGuard guard;
  TestStore t;
  TrustedDevices td(t.store());
  td.set_trusted_devices({device({1}, t.now_ms, "a"), device({2}, t.now_ms, "b"),
                          device({1}, t.now_ms, "c"), device({1, 0}, t.now_ms, "d")});
  t.reset_writes();
  td.remove_trusted_devices({{9}});
  EXPECT_EQ(t.writes("2"), 1);  // stored even when nothing matched
  EXPECT_EQ(td.get_trusted_devices().size(), 4u);

  td.remove_trusted_devices({{1}, {7}});
  EXPECT_EQ(td.get_trusted_devices(),
            (TrustedDeviceList{device({2}, t.now_ms, "b"), device({1, 0}, t.now_ms, "d")}));
  t.open();
  TrustedDevices again(t.store());
  EXPECT_EQ(again.get_trusted_devices().size(), 2u);
}

TEST(TrustedDevices, SyncedRecordReplacesTheCachedList) {
  SettingsGuard guard;
  TestStore t;
  TrustedDevices td(t.store());
  td.set_trusted_devices({device({1}, t.now_ms, "old")});
  ASSERT_EQ(td.get_trusted_devices().size(), 1u);

  // Another process syncs a record holding a newer list.
  Config2 synced = t.store().get_config2();
  synced.trusted_devices =
      sealed(t, encode_trusted_devices({device({2}, t.now_ms, "x"), device({3}, t.now_ms, "y")}));
  ASSERT_TRUE(t.store().set_config2(synced));
  EXPECT_EQ(td.get_trusted_devices().size(), 2u);

  // A remove works on the synced list and never writes the old one back.
  td.remove_trusted_devices({{3}});
  EXPECT_EQ(opened(t), encode_trusted_devices({device({2}, t.now_ms, "x")}));
}

}  // namespace
}  // namespace zel_common::config
