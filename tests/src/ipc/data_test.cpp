/*
 * Checks the JSON form of the IPC messages in both directions: which texts are read, which are
 * refused and with what kind of error, and which bytes are written. Fixture files supply the broad
 * cases, one value per line or in pairs, decoded by a small helper that also allows raw bytes in
 * hex. Tables in the code cover nesting depth, field values and error kinds. The last part calls
 * the reader's separate steps for tag, content and key, where a value parsed earlier and held in
 * memory is read by looser rules than text.
 */
#include "src/ipc/data_json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace libquorvane::ipc {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::read_file;

const fs::path kFixtures = fs::path(QUORVANE_TEST_DATA) / "ipc";

using quorvane::testing::FixtureLine;

// Each line keeps its number in the file, which trace puts into the failure message.
std::vector<FixtureLine> fixture_lines(const std::string& name) {
  return quorvane::testing::fixture_lines("ipc/" + name);
}

// A fixture value: literal, or "hex:" followed by hexadecimal bytes (blanks allowed).
std::string payload(const std::string& value) {
  // rfind with position 0 looks at the start alone, so it is a prefix test. A literal with "hex:"
  // further on is returned unchanged.
  if (value.rfind("hex:", 0) != 0) return value;
  std::string digits;
  for (char c : value.substr(4)) {
    if (c != ' ') digits.push_back(c);
  }
  std::string out;
  // Takes two digits at a time: "hex:7b 7d" becomes "7b7d" and then "{}". A lone last digit is
  // left out, and a pair that starts with no hex digit makes stoi throw, which fails the test.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string trace(const std::string& file, const FixtureLine& line) {
  return file + ":" + std::to_string(line.number) + ": " + line.text;
}

TEST(DataJsonFixtures, RoundTripByteForByte) {
  const auto lines = fixture_lines("roundtrip.txt");
  // Without this, an empty list would let the loop pass with nothing checked.
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    SCOPED_TRACE(trace("roundtrip.txt", line));
    const std::string bytes = payload(line.text);
    auto data = data_from_json(bytes);
    ASSERT_TRUE(data) << data.error().message;
    // Compares bytes, so each line must already be in the writer's own form, with its member order
    // and escapes. Other accepted spellings belong in canonical.txt.
    EXPECT_EQ(serialize_data_json(*data), bytes);
  }
}

TEST(DataJsonFixtures, AcceptedFormsWriteCanonically) {
  const auto lines = fixture_lines("canonical.txt");
  ASSERT_FALSE(lines.empty());
  // The lines are pairs, an "in: " followed by its "out: ". An odd count would make the last step
  // read past the end.
  ASSERT_EQ(lines.size() % 2, 0u);
  for (size_t i = 0; i < lines.size(); i += 2) {
    const auto& in = lines[i];
    const auto& out = lines[i + 1];
    SCOPED_TRACE(trace("canonical.txt", in));
    ASSERT_EQ(in.text.rfind("in: ", 0), 0u);
    ASSERT_EQ(out.text.rfind("out: ", 0), 0u);
    // The prefix is cut off before payload sees the value, so "in: hex:7b" works as well.
    const std::string input = payload(in.text.substr(4));
    const std::string expected = payload(out.text.substr(5));
    auto data = data_from_json(input);
    ASSERT_TRUE(data) << data.error().message;
    EXPECT_EQ(serialize_data_json(*data), expected);
    // The written form must itself be readable and give an equal value, or canonical output would
    // not be stable.
    auto again = data_from_json(expected);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, *data);
  }
}

TEST(DataJsonFixtures, RejectedPayloads) {
  const auto lines = fixture_lines("reject.txt");
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    SCOPED_TRACE(trace("reject.txt", line));
    auto data = data_from_json(payload(line.text));
    // The streamed part is evaluated when the expectation fails, and then data does hold a value
    // to write.
    EXPECT_FALSE(data) << "read as " << serialize_data_json(*data);
  }
}

// Every seed and kept reproducer of the fuzz target still holds its property.
TEST(DataJsonFixtures, FuzzCorpusRoundTrips) {
  const fs::path dir = fs::path(QUORVANE_TEST_DATA) / "fuzz" / "data_from_json_fuzz";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
  for (const auto& entry : fs::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::string bytes = read_file(entry.path());
    auto data = data_from_json(bytes);
    // A refused input is a fair outcome here; the property is about inputs that were read.
    if (!data) continue;
    // May differ from the input, as the corpus is not canonical. What must hold is that this text
    // reads back as an equal value and is then written the same again.
    const std::string written = serialize_data_json(*data);
    auto again = data_from_json(written);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, *data);
    EXPECT_EQ(serialize_data_json(*again), written);
  }
}

// A depth of 2 gives "[[]]". The innermost array is empty, so depth is exactly the number of
// levels.
std::string nested_arrays(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(DataJson, NestingLimitCountsHeldContentButNotSkippedMembers) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // A "c" ahead of "t" must be held until the variant is known, so its levels count. An unknown
  // member is skipped at whatever depth, as long as it is closed. Inside held content nothing is
  // known to be unknown yet, which is why 200 levels under "x" are refused there. The first two
  // cases both fail, for different reasons told apart after the loop.
  const Case kCases[] = {
      // The outer object is level 1, so 126 arrays reach level 127.
      {"held content at the limit", "{\"c\":" + nested_arrays(126) + ",\"t\":\"Close\"}", false},
      {"held content past the limit", "{\"c\":" + nested_arrays(127) + ",\"t\":\"Close\"}", false},
      {"skipped member at the limit",
       "{\"x\":" + nested_arrays(126) + ",\"t\":\"Config\",\"c\":[\"id\",null]}", true},
      {"skipped member past the limit",
       "{\"x\":" + nested_arrays(127) + ",\"t\":\"Config\",\"c\":[\"id\",null]}", true},
      {"skipped member far past the limit",
       "{\"t\":\"Config\",\"c\":[\"id\",null],\"x\":" + nested_arrays(200000) + "}", true},
      {"deep skipped member in a record",
       "{\"t\":\"ChatMessage\",\"c\":{\"x\":" + nested_arrays(100000) + ",\"text\":\"a\"}}", true},
      {"deep unknown member in a lenient record",
       "{\"t\":\"Socks\",\"c\":{\"x\":" + nested_arrays(100000) + ",\"proxy\":\"a\"}}", true},
      {"deep skipped member inside held content",
       "{\"c\":{\"x\":" + nested_arrays(200) + ",\"text\":\"a\"},\"t\":\"ChatMessage\"}", false},
      {"unclosed deep skipped member", "{\"t\":\"Close\",\"x\":" + std::string(100000, '['), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto data = data_from_json(c.text);
    EXPECT_EQ(static_cast<bool>(data), c.ok) << (data ? "" : data.error().message);
  }

  // Held content within the limit is read; here the shape is wrong, so check the kind.
  auto held = data_from_json("{\"c\":" + nested_arrays(126) + ",\"t\":\"Close\"}");
  ASSERT_FALSE(held);
  // Level 127 was still read, and the refusal comes afterwards, because Close takes no array as
  // its content.
  EXPECT_EQ(held.error().kind, JsonErrorKind::Type);
  auto deep = data_from_json("{\"c\":" + nested_arrays(127) + ",\"t\":\"Close\"}");
  ASSERT_FALSE(deep);
  // One array more reaches level 128 and stops the reader before the shape matters.
  EXPECT_EQ(deep.error().kind, JsonErrorKind::RecursionLimit);
}

TEST(DataJson, BuildsAndWritesQueries) {
  const Data query{Data::Config{"id", std::nullopt}};
  const std::string text = serialize_data_json(query);
  EXPECT_EQ(text, R"({"t":"Config","c":["id",null]})");
  // The same 30 bytes that connection_test.cpp expects behind a 0x78 header.
  EXPECT_EQ(text.size(), 30u);
  EXPECT_EQ(query.variant_name(), "Config");
  // The position of the variant, pinned because an insertion ahead of Config would shift it.
  EXPECT_EQ(query.index(), 10u);

  // Two variants built without values are written differently: SocksWs carries an explicit null,
  // while Close has no "c" at all.
  EXPECT_EQ(serialize_data_json(Data{Data::SocksWs{}}), R"({"t":"SocksWs","c":null})");
  EXPECT_EQ(serialize_data_json(Data{Data::Close{}}), R"({"t":"Close"})");
  EXPECT_EQ(serialize_data_json(Data{Data::Theme{"\"\\\t\x01"}}),
            R"({"t":"Theme","c":"\"\\\t\u0001"})");
  EXPECT_EQ(serialize_data_json(Data{Data::Theme{"\"\n\x01"}}),
            R"({"t":"Theme","c":"\"\n\u0001"})");
  EXPECT_EQ(serialize_data_json(Data{Data::Theme{"\x1b/\x7f"}}),
            "{\"t\":\"Theme\",\"c\":\"\\u001b/\x7f\"}");
  EXPECT_EQ(serialize_data_json(Data{
                Data::Keyboard{DataKeyboard{DataKeyboard::KeyDown{InputKey::layout_char(U'\\')}}}}),
            R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"\\"}}})");
  EXPECT_EQ(
      serialize_data_json(Data{Data::Keyboard{
          DataKeyboard{DataKeyboard::KeyDown{InputKey::layout_char(U'\U0001F600')}}}}),
      "{\"t\":\"Keyboard\",\"c\":{\"t\":\"KeyDown\",\"c\":{\"Layout\":\"\xF0\x9F\x98\x80\"}}}");
  EXPECT_EQ(serialize_data_json(Data{Data::FS{FS{FS::WriteDone{7, 0}}}}),
            R"({"t":"FS","c":{"t":"WriteDone","c":{"id":7,"file_num":0}}})");
  EXPECT_EQ(serialize_data_json(Data{Data::PrivacyModeState{-1, PrivacyModeState::OffByPeer, "a"}}),
            R"({"t":"PrivacyModeState","c":[-1,{"t":"OffByPeer"},"a"]})");
}

TEST(DataJson, ReadsValuesIntoTheirFields) {
  auto config = data_from_json(R"({"t":"Config","c":["id",null]})");
  ASSERT_TRUE(config);
  ASSERT_TRUE(config->is<Data::Config>());
  EXPECT_EQ(config->get_if<Data::Config>()->name, "id");
  EXPECT_FALSE(config->get_if<Data::Config>()->value.has_value());

  auto devices = data_from_json(R"({"t":"RemoveTrustedDevices","c":["ab",[97,98]]})");
  ASSERT_TRUE(devices);
  const auto& list = devices->get_if<Data::RemoveTrustedDevices>()->value;
  ASSERT_EQ(list.size(), 2u);
  // The same two bytes came in as the string "ab" and as the numbers 97 and 98, which are 0x61 and
  // 0x62; both spellings must give equal entries.
  EXPECT_EQ(list[0], (Bytes{0x61, 0x62}));
  EXPECT_EQ(list[0], list[1]);

  struct KeyCase {
    const char* text;
    InputKey key;
  };
  // Plain keys are bare strings, while Layout and Raw carry a value in an object. A Layout
  // character may be escaped or stand as raw UTF-8.
  const KeyCase kKeys[] = {
      {R"("F10")", InputKey::named(InputKeyKind::F10)},
      {R"("F2")", InputKey::named(InputKeyKind::F2)},
      {R"({"Layout":"\u00e9"})", InputKey::layout_char(U'\u00e9')},
      {R"({"Layout":"😀"})", InputKey::layout_char(U'\U0001F600')},
      {R"({"Raw":65535})", InputKey::raw_code(65535)},
  };
  for (const auto& k : kKeys) {
    SCOPED_TRACE(k.text);
    // Puts the key in the innermost "c", and the two closing braces end KeyDown and Keyboard. For
    // the first case the text is {"t":"Keyboard","c":{"t":"KeyDown","c":"F10"}}.
    auto data =
        data_from_json(std::string(R"({"t":"Keyboard","c":{"t":"KeyDown","c":)") + k.text + "}}");
    ASSERT_TRUE(data) << data.error().message;
    const auto* down =
        std::get_if<DataKeyboard::KeyDown>(&data->get_if<Data::Keyboard>()->value.value);
    ASSERT_NE(down, nullptr);
    EXPECT_EQ(down->key, k.key);
  }
  // An enumerator's value is not the number of the function key: F10 is 10, but F2 is 13. The
  // three checks notice enumerators that were moved or inserted in between.
  EXPECT_EQ(static_cast<int>(InputKeyKind::F10), 10);
  EXPECT_EQ(static_cast<int>(InputKeyKind::F2), 13);
  EXPECT_EQ(static_cast<int>(InputKeyKind::Raw), 81);
}

// Each refusal is of the kind of what the reader met; its text is nobody's business.
TEST(DataJson, RefusalsAreOfTheKindOfWhatWasMet) {
  struct Case {
    const char* text;
    JsonErrorKind kind;
  };
  // Broken UTF-8 wins over other errors: "Nope" is an unknown variant, yet the later 0xff decides
  // the kind. The broken forms are a lead byte without its follower, an overlong slash and an
  // encoded surrogate. Correct UTF-8 in the wrong place, as in {"t":é}, is a syntax error.
  // 4294967296 is 2 to the 32nd, one more than 32 unsigned bits hold, and 5.0 is refused by type
  // although its value is whole.
  const Case kCases[] = {
      {"\xff", JsonErrorKind::InvalidUtf8},
      // Not UTF-8 wherever the broken bytes stand, also past what made the reader stop.
      {"{\"t\":\"Theme\",\"c\":\"\xc3(\"}", JsonErrorKind::InvalidUtf8},
      {"{\"c\":\"\xc0\xaf\",\"t\":\"Theme\"}", JsonErrorKind::InvalidUtf8},
      {"{\"t\":\"Close\",\"x\":[\"\xed\xa0\x80\"]}", JsonErrorKind::InvalidUtf8},
      {"{\"t\":\"Close\"}\xff", JsonErrorKind::InvalidUtf8},
      {"{\"t\":\"Nope\",\"c\":\"\xff\"}", JsonErrorKind::InvalidUtf8},
      {"{\"t\":\xc3\xa9}", JsonErrorKind::Syntax},
      {"", JsonErrorKind::Eof},
      {R"({"t":"Close"} x)", JsonErrorKind::TrailingCharacters},
      {R"({"t":"config"})", JsonErrorKind::UnknownVariant},
      {R"({"t":"Theme"})", JsonErrorKind::MissingField},
      {R"({"c":null})", JsonErrorKind::MissingField},
      {R"({"t":"Close","t":"Close"})", JsonErrorKind::DuplicateField},
      {R"({"t":"SwitchPermission","c":{"enabled":true}})", JsonErrorKind::MissingField},
      {R"({"t":"ChatMessage","c":{"text":"a","text":"b"}})", JsonErrorKind::DuplicateField},
      {R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"p"}}})", JsonErrorKind::MissingField},
      {R"({"t":"FS","c":{"t":"NewWrite","c":{}}})", JsonErrorKind::MissingField},
      {R"({"t":"UserSid","c":4294967296})", JsonErrorKind::Value},
      {R"({"t":"ClickTime","c":5.0})", JsonErrorKind::Type},
      {R"({"t":"Config","c":["id"]})", JsonErrorKind::Length},
      {R"({"c":[1,[3,null],"x"],"t":"PrivacyModeState"})", JsonErrorKind::Value},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Layout"}})", JsonErrorKind::Type},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":"alt"}})", JsonErrorKind::UnknownVariant},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto data = data_from_json(c.text);
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().kind, c.kind) << data.error().message;
  }
}

}  // namespace
}  // namespace libquorvane::ipc

namespace libquorvane::ipc {
namespace {

// A value held in memory, as the reader keeps content that came before its tag.
JsonValue held(std::string_view text) {
  JsonTextReader reader(text);
  JsonValue value;
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(reader.take_value(value));
  return value;
}

TEST(DataJsonSteps, HeldValuesTakeTheExtraTagForms) {
  JsonTextReader text_index("6");
  // In text a bare number is no tag, but the same 6 held in memory is taken as the variant's
  // position. 12 is used below for Rename, and 13 is refused.
  EXPECT_FALSE(fs_tag_from_json(text_index, TagForm::Array));
  auto held_index = fs_tag_from_content(held("6"));
  ASSERT_TRUE(held_index);
  EXPECT_EQ(*held_index, 6u);
  EXPECT_FALSE(fs_tag_from_content(held("13")));

  // A pair of tag and content: position 6 selects CancelWrite and the object fills its id.
  auto fs = fs_from_content(held(R"([6,{"id":7}])"));
  ASSERT_TRUE(fs) << fs.error().message;
  EXPECT_EQ(*fs, FS{FS::CancelWrite{7}});
  // The tag is passed in as position 12, and the members are matched by name, so their order in
  // the text does not matter.
  auto record = fs_record_from_content(12, held(R"({"new_name":"n","id":1,"path":"p"})"));
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (FS{FS::Rename{1, "p", "n"}}));
  JsonTextReader text_record(R"({"id":1,"file_num":2})");
  // Here the reader stands directly on the content, with the tag known beforehand as position 8,
  // WriteDone.
  auto done = fs_from_json(text_record, 8);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (FS{FS::WriteDone{1, 2}}));

  JsonTextReader text_key(R"({"Alt":{}})");
  // An object with an empty object inside is refused for a plain key in text and accepted once
  // held, so one template gives two answers depending on its reader.
  EXPECT_FALSE(key_from_json(text_key));
  const JsonValue held_key = held(R"({"Alt":{}})");
  // Walks held_key, a named local that outlives the reader.
  JsonTreeReader tree_key(held_key);
  auto key = key_from_json(tree_key);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, InputKey::named(InputKeyKind::Alt));

  JsonTextReader tag_object(R"({"OffUnknown":null})");
  // With TagForm::Object the variant's name is the single member and null its value, unlike the
  // {"t":...} form that the writer produces.
  auto state = privacy_mode_state_tag_from_json(tag_object, TagForm::Object);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, PrivacyModeState::OffUnknown);

  JsonTextReader tag("\"Close\"");
  // Reading in two steps: the tag gives a variant index, and that index then decides how the
  // content, from a reader of its own, is understood. Close accepts null as its content.
  auto idx = data_variant_from_json(tag);
  ASSERT_TRUE(idx);
  JsonTextReader content("null");
  auto close = data_from_json_tagged(content, *idx);
  ASSERT_TRUE(close);
  EXPECT_TRUE(close->is<Data::Close>());
}

TEST(DataJsonSteps, KeyAndButtonFields) {
  // serialize_key appends the bare member "c" with no braces around it, so the caller supplies
  // them.
  std::string out = "{";
  serialize_key(out, InputKey::raw_code(36));
  out += "}";
  EXPECT_EQ(out, R"({"c":{"Raw":36}})");
  // Both writers append to out, so what the first one left has to go before the second is checked.
  out.clear();
  write_mouse_button_field(out, InputMouseButton::ScrollDown);
  EXPECT_EQ(out, R"("c":"ScrollDown")");
}

}  // namespace
}  // namespace libquorvane::ipc
