#include "libs/zel_common/src/net/rendezvous_messages.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rendezvous_oracle.pb.h"

namespace zel_common {
namespace {

using Bytes8 = std::vector<uint8_t>;

Bytes8 hex(std::string_view text) {
  Bytes8 out;
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

std::string to_hex(const Bytes8& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t v : b) {
    if (!out.empty()) out += ' ';
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

RendezvousEnvelope with(auto member) {
  RendezvousEnvelope e;
  e.set(std::move(member));
  return e;
}

ServerListUpdate servers(int32_t serial, std::vector<std::string> list) {
  ServerListUpdate u;
  u.serial = serial;
  u.servers = std::move(list);
  return u;
}

NatProbeResponse response(int32_t port, std::optional<ServerListUpdate> update = {}) {
  NatProbeResponse r;
  r.port = port;
  r.update = std::move(update);
  return r;
}

// Encodings that read back to the same envelope and are written exactly so.
TEST(RendezvousMessages, WritesAndReadsTheseBytes) {
  struct Case {
    const char* name;
    RendezvousEnvelope envelope;
    const char* bytes;
  };
  Member19 m19;
  m19.f1 = Bytes("a");
  m19.f2 = "b";
  m19.f3 = "c";
  m19.f4_or_f5 = Bytes("e");
  m19.f6 = "f";
  m19.f7 = "g";
  m19.f9 = 9;
  m19.f10 = Bytes("j");
  m19.f11 = -1;
  Member11 m11;
  m11.f5_or_f6 = false;
  Member11 m11_zero;
  m11_zero.f5_or_f6 = int32_t{0};
  NatProbeRequest unknown_kept;
  unknown_kept.serial = 1;
  unknown_kept.unknown = {
      {9, 2, 0, "hi"}, {10, 0, 300, ""}, {11, 5, 0x04030201, ""}, {12, 1, 0x0807060504030201, ""}};
  RendezvousEnvelope envelope_unknown = with(NatProbeRequest{7, {}});
  envelope_unknown.unknown = {{1, 0, 1, ""}};
  Member25 m25;
  m25.f1 = {Bytes("x"), Bytes(), Bytes("yz")};
  Member8 m8;
  m8.f8 = true;
  m8.f2 = INT32_MIN;

  const Case kCases[] = {
      {"empty envelope", RendezvousEnvelope{}, ""},
      {"request serial 3", with(NatProbeRequest{3, {}}), "A2 01 02 08 03"},
      {"request serial 0", with(NatProbeRequest{0, {}}), "A2 01 00"},
      {"request serial 300", with(NatProbeRequest{300, {}}), "A2 01 03 08 AC 02"},
      {"request serial -1", with(NatProbeRequest{-1, {}}),
       "A2 01 0B 08 FF FF FF FF FF FF FF FF FF 01"},
      {"response port 21116", with(response(21116)), "AA 01 04 08 FC A4 01"},
      {"response port 0", with(response(0)), "AA 01 00"},
      {"response with update", with(response(21116, servers(5, {"s1.x", "s2.x"}))),
       "AA 01 14 08 FC A4 01 12 0E 08 05 12 04 73 31 2E 78 12 04 73 32 2E 78"},
      {"empty update still written", with(response(0, ServerListUpdate{})), "AA 01 02 12 00"},
      {"field 14 server list, empty entry kept", with(servers(1, {"", "a"})),
       "72 07 08 01 12 00 12 01 61"},
      {"oneof written last", with(m19),
       "9A 01 22 0A 01 61 12 01 62 1A 01 63 32 01 66 3A 01 67 48 09 52 01 6A 58 FF FF FF FF FF "
       "FF FF FF FF 01 2A 01 65"},
      {"oneof false still written", with(m11), "5A 02 30 00"},
      {"oneof zero still written", with(m11_zero), "5A 02 28 00"},
      {"unknown fields after the known ones", with(unknown_kept),
       "A2 01 17 08 01 4A 02 68 69 50 AC 02 5D 01 02 03 04 61 01 02 03 04 05 06 07 08"},
      {"envelope's own unknown field after the choice", envelope_unknown, "A2 01 02 08 07 08 01"},
      {"repeated bytes with an empty element", with(m25), "CA 01 09 0A 01 78 0A 00 0A 02 79 7A"},
      {"bool true and int32 minimum", with(m8), "42 0D 10 80 80 80 80 F8 FF FF FF FF 01 40 01"},
      {"field 26", with(Member26{"q", {}}), "D2 01 03 0A 01 71"},
      {"field 6", with(Member6{"", 1, {}}), "32 02 10 01"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes8 expected = hex(c.bytes);
    const Bytes8 written = rendezvous_envelope_write(c.envelope);
    EXPECT_EQ(to_hex(written), to_hex(expected));
    auto read = rendezvous_envelope_merge(expected);
    ASSERT_TRUE(read);
    EXPECT_TRUE(*read == c.envelope);
  }
}

// Inputs that read to an envelope other than their own encoding, or fail.
TEST(RendezvousMessages, ReadingRules) {
  struct Case {
    const char* name;
    const char* bytes;
    std::optional<RendezvousEnvelope> expected;  // nullopt: the decode fails
  };
  RendezvousEnvelope unknown_choice;
  unknown_choice.unknown = {{21, 0, 5, ""}};
  Member19 only_f5;
  only_f5.f4_or_f5 = Bytes("e");
  Member24 ff_bytes;
  ff_bytes.f1 = Bytes("\xFF");

  const std::vector<Case> kCases = {
      {"field 20 then field 21: the last choice", "A2 01 02 08 03 AA 01 02 08 05",
       with(response(5))},
      {"two field-21 members: no merge", "AA 01 02 08 05 AA 01 00", with(response(0))},
      {"update twice: replaced, not merged", "AA 01 0E 12 05 08 05 12 01 61 12 05 08 00 12 01 62",
       with(response(0, servers(0, {"b"})))},
      {"singular field twice: last wins", "A2 01 04 08 01 08 02", with(NatProbeRequest{2, {}})},
      {"choice number with wire type 0", "A8 01 05", unknown_choice},
      {"port 2^31 fails", "AA 01 06 08 80 80 80 80 08", std::nullopt},
      {"port 2^32-1 in five bytes fails", "AA 01 06 08 FF FF FF FF 0F", std::nullopt},
      {"ten-byte negative port", "AA 01 0B 08 FE FF FF FF FF FF FF FF FF 01", with(response(-2))},
      {"any non-zero bool is true", "3A 02 10 07", with(Member7{true, {}})},
      {"FF in a string fails", "8A 01 03 0A 01 FF", std::nullopt},
      {"FF in bytes is kept", "C2 01 03 0A 01 FF", with(ff_bytes)},
      {"oneof field 4 then 5", "9A 01 06 22 01 64 2A 01 65", with(only_f5)},
      {"group skipped and not kept", "AA 01 06 0B 08 01 0C 08 05", with(response(5))},
      {"group skipped, nested", "AA 01 08 0B 13 08 01 14 0C 08 05", with(response(5))},
      {"group closed by another number fails", "AA 01 04 0B 14 08 05", std::nullopt},
      {"group never closed fails", "AA 01 03 0B 08 01", std::nullopt},
      {"stray end-group fails", "AA 01 01 0C", std::nullopt},
      {"envelope group skipped", "0B 0C A2 01 02 08 03", with(NatProbeRequest{3, {}})},
      {"field number 0 fails", "02 00", std::nullopt},
      {"tag byte 0 fails", "00", std::nullopt},
      {"tag over 32 bits fails", "80 80 80 80 10 00", std::nullopt},
      {"wire type 6 fails", "0E", std::nullopt},
      {"wire type 7 fails", "A2 01 01 0F", std::nullopt},
      {"varint of eleven bytes fails", "A2 01 0C 08 FF FF FF FF FF FF FF FF FF FF 01",
       std::nullopt},
      {"member longer than the input fails", "A2 01 05 08 03", std::nullopt},
      {"field longer than its member fails", "8A 01 03 0A 05 61 62 63 64 65", std::nullopt},
      {"input ends inside a tag", "A2", std::nullopt},
      {"input ends inside a length", "A2 01", std::nullopt},
      {"update of a wrong wire type is unknown", "AA 01 02 10 01",
       [] {
         NatProbeResponse r;
         r.unknown = {{2, 0, 1, ""}};
         return with(r);
       }()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto read = rendezvous_envelope_merge(hex(c.bytes));
    ASSERT_EQ(read.has_value(), c.expected.has_value());
    if (read) {
      EXPECT_TRUE(*read == *c.expected) << to_hex(rendezvous_envelope_write(*read));
    }
  }
}

// A group is a level of nesting as a message is: 100 levels in all, the envelope's members
// and the update included.
TEST(RendezvousMessages, GroupsCountTowardsTheNestingLimit) {
  auto put_varint = [](std::string& out, uint64_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(v | 0x80));
    out.push_back(static_cast<char>(v));
  };
  auto nested_groups = [](int n) {  // field 1, start-group 0B and end-group 0C
    return std::string(static_cast<size_t>(n), '\x0B') +
           std::string(static_cast<size_t>(n), '\x0C');
  };
  auto member = [&](std::string_view tag, const std::string& content) {
    std::string out(tag);
    put_varint(out, content.size());
    return out + content;
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool decodes;
  };
  const Case kCases[] = {
      {"100 in the envelope", nested_groups(100), true},
      {"101 in the envelope", nested_groups(101), false},
      {"99 in a member", member("\xAA\x01", nested_groups(99)), true},
      {"100 in a member", member("\xAA\x01", nested_groups(100)), false},
      {"98 in the update", member("\xAA\x01", member("\x12", nested_groups(98))), true},
      {"99 in the update", member("\xAA\x01", member("\x12", nested_groups(99))), false},
      {"many groups one after another",
       [&] {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += nested_groups(100);
         return s;
       }(),
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rendezvous_envelope_merge(Bytes8(c.bytes.begin(), c.bytes.end())).has_value(),
              c.decodes);
  }
}

TEST(RendezvousMessages, EnvelopeChoice) {
  RendezvousEnvelope e;
  EXPECT_EQ(e.choice_field(), 0u);
  e.set(NatProbeRequest{1, {}});
  EXPECT_EQ(e.choice_field(), 20u);
  e.set(response(9));
  EXPECT_EQ(e.choice_field(), 21u);
  EXPECT_EQ(e.get<NatProbeRequest>(), nullptr);
  ASSERT_NE(e.get<NatProbeResponse>(), nullptr);
  EXPECT_EQ(e.get<NatProbeResponse>()->port, 9);
  e.set(Member6{});
  EXPECT_EQ(e.choice_field(), 6u);
  e.set(Member26{});
  EXPECT_EQ(e.choice_field(), 26u);
}

TEST(NatType, Names) {
  struct Case {
    NatType type;
    const char* name;
  };
  const Case kCases[] = {{NatType::UnknownNat, "UNKNOWN_NAT"},
                         {NatType::Asymmetric, "ASYMMETRIC"},
                         {NatType::Symmetric, "SYMMETRIC"},
                         {static_cast<NatType>(7), "7"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out = "type ";
    nat_type_fmt(c.type, out);
    EXPECT_EQ(out, std::string("type ") + c.name);
    EXPECT_EQ(fmt::format("{}", c.type), c.name);
  }
}

// ---- Against the generated classes ----

namespace pb = google::protobuf;

std::string random_utf8(std::mt19937& rng) {
  static const char* pieces[] = {
      "a", "Z", "0", ".", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::string s;
  const int n = static_cast<int>(rng() % 6);
  for (int i = 0; i < n; ++i) s += pieces[rng() % 7];
  return s;
}

std::string random_bytes(std::mt19937& rng) {
  std::string s(rng() % 6, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

int32_t random_int32(std::mt19937& rng) {
  static const int32_t special[] = {0, 1, -1, 127, 128, 300, INT32_MAX, INT32_MIN, 21116};
  return rng() % 2 ? special[rng() % 9] : static_cast<int32_t>(rng());
}

void fill_field(pb::Message& m, const pb::FieldDescriptor* f, std::mt19937& rng);

void fill(pb::Message& m, std::mt19937& rng) {
  const pb::Descriptor* d = m.GetDescriptor();
  for (int i = 0; i < d->oneof_decl_count(); ++i) {
    const pb::OneofDescriptor* o = d->oneof_decl(i);
    const int pick = static_cast<int>(rng() % (o->field_count() + 1));
    if (pick < o->field_count()) fill_field(m, o->field(pick), rng);
  }
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->containing_oneof() == nullptr && rng() % 4 != 0) fill_field(m, f, rng);
  }
}

void fill_field(pb::Message& m, const pb::FieldDescriptor* f, std::mt19937& rng) {
  const pb::Reflection* r = m.GetReflection();
  const int count = f->is_repeated() ? static_cast<int>(rng() % 4) : 1;
  for (int i = 0; i < count; ++i) {
    switch (f->type()) {
      case pb::FieldDescriptor::TYPE_INT32: r->SetInt32(&m, f, random_int32(rng)); break;
      case pb::FieldDescriptor::TYPE_BOOL: r->SetBool(&m, f, rng() % 2); break;
      case pb::FieldDescriptor::TYPE_STRING:
        if (f->is_repeated()) {
          r->AddString(&m, f, random_utf8(rng));
        } else {
          r->SetString(&m, f, random_utf8(rng));
        }
        break;
      case pb::FieldDescriptor::TYPE_BYTES:
        if (f->is_repeated()) {
          r->AddString(&m, f, random_bytes(rng));
        } else {
          r->SetString(&m, f, random_bytes(rng));
        }
        break;
      case pb::FieldDescriptor::TYPE_MESSAGE: fill(*r->MutableMessage(&m, f), rng); break;
      default: FAIL() << "type not in the schema: " << f->type_name();
    }
  }
}

Bytes8 bytes8(const std::string& s) {
  return Bytes8(s.begin(), s.end());
}

// Random messages of every member: what the generated code writes, we read; what we write
// back, it reads to an equal message. Byte for byte equal where no oneof is set (it writes a
// oneof in number order, we after the other fields).
TEST(RendezvousMessages, AgreesWithTheGeneratedClasses) {
  std::mt19937 rng(12345);
  const pb::Descriptor* envelope_type = quorvane_oracle::Envelope::descriptor();
  const pb::OneofDescriptor* choice = envelope_type->oneof_decl(0);
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < choice->field_count(); ++i) {
      const pb::FieldDescriptor* member = choice->field(i);
      SCOPED_TRACE(member->name() + " round " + std::to_string(round));
      quorvane_oracle::Envelope theirs;
      fill(*theirs.GetReflection()->MutableMessage(&theirs, member), rng);
      const std::string wire = theirs.SerializeAsString();

      auto ours = rendezvous_envelope_merge(bytes8(wire));
      ASSERT_TRUE(ours) << to_hex(bytes8(wire));
      EXPECT_EQ(ours->choice_field(), static_cast<uint32_t>(member->number()));
      const Bytes8 back = rendezvous_envelope_write(*ours);

      quorvane_oracle::Envelope reread;
      ASSERT_TRUE(reread.ParseFromArray(back.data(), static_cast<int>(back.size())));
      EXPECT_TRUE(pb::util::MessageDifferencer::Equals(theirs, reread))
          << theirs.DebugString() << "\nvs\n"
          << reread.DebugString();

      const pb::Message& inner = theirs.GetReflection()->GetMessage(theirs, member);
      const pb::Descriptor* d = inner.GetDescriptor();
      bool oneof_set = false;
      for (int k = 0; k < d->oneof_decl_count(); ++k) {
        oneof_set |= inner.GetReflection()->HasOneof(inner, d->oneof_decl(k));
      }
      if (!oneof_set) {
        EXPECT_EQ(to_hex(back), to_hex(bytes8(wire)));
      }
    }
  }
}

// Every prefix of a valid encoding decodes or fails; none reads past its end (ASan).
TEST(RendezvousMessages, EveryTruncatedPrefixFailsCleanlyOrDecodes) {
  std::mt19937 rng(777);
  const pb::OneofDescriptor* choice = quorvane_oracle::Envelope::descriptor()->oneof_decl(0);
  std::vector<std::string> encodings = {
      std::string("\xAA\x01\x14\x08\xFC\xA4\x01\x12\x0E\x08\x05\x12\x04s1.x\x12\x04s2.x", 23)};
  for (int i = 0; i < choice->field_count(); ++i) {
    quorvane_oracle::Envelope theirs;
    fill(*theirs.GetReflection()->MutableMessage(&theirs, choice->field(i)), rng);
    encodings.push_back(theirs.SerializeAsString());
  }
  for (const auto& full : encodings) {
    for (size_t n = 0; n < full.size(); ++n) {
      // A copy of exactly n bytes, so that a read past the end is caught.
      const Bytes8 prefix(full.begin(), full.begin() + static_cast<ptrdiff_t>(n));
      auto r = rendezvous_envelope_merge(prefix);
      if (r) {
        // What decodes also writes and reads back to itself.
        auto again = rendezvous_envelope_merge(rendezvous_envelope_write(*r));
        ASSERT_TRUE(again);
        EXPECT_TRUE(*again == *r);
      }
    }
    // A prefix that cuts the choice open never decodes.
    if (full.size() > 2) {
      EXPECT_FALSE(rendezvous_envelope_merge(bytes8(full.substr(0, full.size() - 1))));
    }
  }
}

}  // namespace
}  // namespace zel_common
