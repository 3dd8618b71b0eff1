#include "libs/zel_common/src/net/rendezvous_messages.h"

#include <google/protobuf/io/coded_stream.h>

#include <array>
#include <cassert>
#include <climits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "libs/zel_common/src/text/utf8.h"

namespace zel_common {

namespace {

using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;

constexpr int kNestingLimit = 100;

constexpr uint8_t kVarint = 0;
constexpr uint8_t kFixed64 = 1;
constexpr uint8_t kLengthDelimited = 2;
constexpr uint8_t kStartGroup = 3;
constexpr uint8_t kEndGroup = 4;
constexpr uint8_t kFixed32 = 5;

constexpr uint32_t make_tag(uint32_t number, uint8_t wire_type) {
  return (number << 3) | wire_type;
}

// ---- Field tables ----

// A singular, repeated or optional-message field: its kind follows from the member's type
// (std::string: string, Bytes: bytes, std::vector<...>: repeated, std::optional<M>: message).
template <uint32_t Number, auto Member>
struct Field {
  static constexpr uint32_t kNumber = Number;
  static constexpr auto kMember = Member;
};

// The two fields of a oneof, alternatives 1 and 2 of the member's variant.
template <uint32_t First, uint32_t Second, auto Member>
struct Oneof {
  static constexpr uint32_t kFirst = First;
  static constexpr uint32_t kSecond = Second;
  static constexpr auto kMember = Member;
};

template <typename M>
struct Table;

// In writing order: ascending numbers, a oneof after all the other fields.
template <>
struct Table<Member6> {
  using type = std::tuple<Field<1, &Member6::f1>, Field<2, &Member6::f2>>;
};
template <>
struct Table<Member7> {
  using type = std::tuple<Field<2, &Member7::f2>>;
};
template <>
struct Table<Member8> {
  using type = std::tuple<Field<1, &Member8::f1>, Field<2, &Member8::f2>, Field<3, &Member8::f3>,
                          Field<4, &Member8::f4>, Field<5, &Member8::f5>, Field<6, &Member8::f6>,
                          Field<7, &Member8::f7>, Field<8, &Member8::f8>, Field<9, &Member8::f9>,
                          Field<10, &Member8::f10>>;
};
template <>
struct Table<Member9> {
  using type = std::tuple<Field<1, &Member9::f1>, Field<2, &Member9::f2>, Field<3, &Member9::f3>,
                          Field<4, &Member9::f4>, Field<5, &Member9::f5>, Field<6, &Member9::f6>,
                          Field<7, &Member9::f7>>;
};
template <>
struct Table<Member10> {
  using type = std::tuple<Field<1, &Member10::f1>, Field<2, &Member10::f2>, Field<3, &Member10::f3>,
                          Field<4, &Member10::f4>, Field<5, &Member10::f5>, Field<6, &Member10::f6>,
                          Field<7, &Member10::f7>>;
};
template <>
struct Table<Member11> {
  using type = std::tuple<Field<1, &Member11::f1>, Field<2, &Member11::f2>, Field<3, &Member11::f3>,
                          Field<4, &Member11::f4>, Field<7, &Member11::f7>, Field<8, &Member11::f8>,
                          Field<9, &Member11::f9>, Field<10, &Member11::f10>,
                          Field<11, &Member11::f11>, Oneof<5, 6, &Member11::f5_or_f6>>;
};
template <>
struct Table<Member12> {
  using type =
      std::tuple<Field<1, &Member12::f1>, Field<2, &Member12::f2>, Field<3, &Member12::f3>>;
};
template <>
struct Table<Member13> {
  using type =
      std::tuple<Field<1, &Member13::f1>, Field<2, &Member13::f2>, Field<3, &Member13::f3>,
                 Field<4, &Member13::f4>, Field<5, &Member13::f5>, Field<6, &Member13::f6>>;
};
template <>
struct Table<ServerListUpdate> {
  using type =
      std::tuple<Field<1, &ServerListUpdate::serial>, Field<2, &ServerListUpdate::servers>>;
};
template <>
struct Table<Member15> {
  using type = std::tuple<Field<1, &Member15::f1>, Field<2, &Member15::f2>, Field<3, &Member15::f3>,
                          Field<4, &Member15::f4>, Field<5, &Member15::f5>>;
};
template <>
struct Table<Member16> {
  using type = std::tuple<Field<1, &Member16::f1>, Field<2, &Member16::f2>>;
};
template <>
struct Table<Member17> {
  using type = std::tuple<Field<1, &Member17::f1>>;
};
template <>
struct Table<Member18> {
  using type = std::tuple<Field<1, &Member18::f1>, Field<2, &Member18::f2>, Field<3, &Member18::f3>,
                          Field<4, &Member18::f4>, Field<5, &Member18::f5>, Field<6, &Member18::f6>,
                          Field<7, &Member18::f7>, Field<8, &Member18::f8>>;
};
template <>
struct Table<Member19> {
  using type = std::tuple<Field<1, &Member19::f1>, Field<2, &Member19::f2>, Field<3, &Member19::f3>,
                          Field<6, &Member19::f6>, Field<7, &Member19::f7>, Field<9, &Member19::f9>,
                          Field<10, &Member19::f10>, Field<11, &Member19::f11>,
                          Oneof<4, 5, &Member19::f4_or_f5>>;
};
template <>
struct Table<NatProbeRequest> {
  using type = std::tuple<Field<1, &NatProbeRequest::serial>>;
};
template <>
struct Table<NatProbeResponse> {
  using type = std::tuple<Field<1, &NatProbeResponse::port>, Field<2, &NatProbeResponse::update>>;
};
template <>
struct Table<Member22> {
  using type = std::tuple<Field<1, &Member22::f1>, Field<2, &Member22::f2>, Field<3, &Member22::f3>,
                          Field<4, &Member22::f4>, Field<5, &Member22::f5>, Field<6, &Member22::f6>,
                          Field<7, &Member22::f7>>;
};
template <>
struct Table<Member23> {
  using type = std::tuple<Field<1, &Member23::f1>, Field<2, &Member23::f2>>;
};
template <>
struct Table<Member24> {
  using type = std::tuple<Field<1, &Member24::f1>>;
};
template <>
struct Table<Member25> {
  using type = std::tuple<Field<1, &Member25::f1>>;
};
template <>
struct Table<Member26> {
  using type = std::tuple<Field<1, &Member26::f1>>;
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The wire type of one value of type T.
template <typename T>
constexpr uint8_t wire_type_of() {
  if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, bool>) {
    return kVarint;
  } else {
    return kLengthDelimited;
  }
}

template <typename T>
constexpr uint8_t field_wire_type() {
  if constexpr (IsVector<T>::value) {
    return wire_type_of<typename T::value_type>();
  } else {
    return wire_type_of<T>();
  }
}

// ---- Reading ----

class Reader {
 public:
  explicit Reader(CodedInputStream& in) : in_(in) {}

  bool at_end() { return in_.BytesUntilLimit() == 0; }

  // A tag within 32 bits, of a field number above 0 and a wire type other than 6 and 7.
  bool read_tag(uint32_t& tag) {
    uint64_t value = 0;
    if (!in_.ReadVarint64(&value) || value > UINT32_MAX) return false;
    tag = static_cast<uint32_t>(value);
    return (tag >> 3) != 0 && (tag & 7) <= 5;
  }

  bool read_value(int32_t& out) {
    uint64_t value = 0;
    if (!in_.ReadVarint64(&value)) return false;
    const auto v = static_cast<int64_t>(value);
    if (v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
  }

  bool read_value(bool& out) {
    uint64_t value = 0;
    if (!in_.ReadVarint64(&value)) return false;
    out = value != 0;
    return true;
  }

  bool read_value(std::string& out) {
    if (!read_length_delimited(out)) return false;
    return is_valid_utf8(out);
  }

  bool read_value(Bytes& out) {
    std::string raw;
    if (!read_length_delimited(raw)) return false;
    out = Bytes(std::move(raw));
    return true;
  }

  template <typename M>
  bool read_value(M& out) {
    if (depth_ >= kNestingLimit) return false;
    ++depth_;
    uint64_t length = 0;
    if (!in_.ReadVarint64(&length) || !fits(length)) return false;
    const CodedInputStream::Limit limit = in_.PushLimit(static_cast<int>(length));
    M fresh;
    if (!read_message(fresh)) return false;
    in_.PopLimit(limit);
    --depth_;
    out = std::move(fresh);
    return true;
  }

  template <typename M>
  bool read_message(M& m) {
    while (!at_end()) {
      uint32_t tag = 0;
      if (!read_tag(tag)) return false;
      bool matched = false;
      bool ok = true;
      auto try_field = [&](auto field) {
        if (!matched) ok = read_field(m, tag, field, matched);
      };
      std::apply([&](auto... field) { (try_field(field), ...); }, typename Table<M>::type{});
      if (!ok) return false;
      if (!matched && !read_unknown(tag, m.unknown)) return false;
    }
    return true;
  }

  bool read_envelope(RendezvousEnvelope& envelope) {
    while (!at_end()) {
      uint32_t tag = 0;
      if (!read_tag(tag)) return false;
      const uint32_t number = tag >> 3;
      if ((tag & 7) == kLengthDelimited && number >= RendezvousEnvelope::kFirstChoiceField &&
          number < RendezvousEnvelope::kFirstChoiceField + kChoices) {
        if (!read_choice(envelope, number - RendezvousEnvelope::kFirstChoiceField + 1)) {
          return false;
        }
      } else if (!read_unknown(tag, envelope.unknown)) {
        return false;
      }
    }
    return true;
  }

 private:
  static constexpr uint32_t kChoices = std::variant_size_v<RendezvousEnvelope::Choice> - 1;

  bool fits(uint64_t length) { return length <= static_cast<uint64_t>(in_.BytesUntilLimit()); }

  bool read_length_delimited(std::string& out) {
    uint64_t length = 0;
    if (!in_.ReadVarint64(&length) || !fits(length)) return false;
    return in_.ReadString(&out, static_cast<int>(length));
  }

  using ChoiceReader = bool (Reader::*)(RendezvousEnvelope&);

  template <size_t... I>
  static constexpr std::array<ChoiceReader, sizeof...(I)> choice_readers(
      std::index_sequence<I...>) {
    return {&Reader::read_choice_as<I + 1>...};
  }

  template <size_t Index>
  bool read_choice_as(RendezvousEnvelope& envelope) {
    std::variant_alternative_t<Index, RendezvousEnvelope::Choice> member;
    if (!read_value(member)) return false;
    envelope.choice.emplace<Index>(std::move(member));
    return true;
  }

  // REQUIRES: 1 <= index <= kChoices.
  bool read_choice(RendezvousEnvelope& envelope, size_t index) {
    static constexpr auto kReaders = choice_readers(std::make_index_sequence<kChoices>{});
    return (this->*kReaders[index - 1])(envelope);
  }

  template <typename M, uint32_t N, auto Member>
  bool read_field(M& m, uint32_t tag, Field<N, Member>, bool& matched) {
    using T = std::remove_cvref_t<decltype(m.*Member)>;
    if (tag != make_tag(N, field_wire_type<T>())) return true;
    matched = true;
    if constexpr (IsVector<T>::value) {
      typename T::value_type element;
      if (!read_value(element)) return false;
      (m.*Member).push_back(std::move(element));
      return true;
    } else if constexpr (IsOptional<T>::value) {
      typename T::value_type message;
      if (!read_value(message)) return false;
      (m.*Member).emplace(std::move(message));
      return true;
    } else {
      return read_value(m.*Member);
    }
  }

  template <typename M, uint32_t A, uint32_t B, auto Member>
  bool read_field(M& m, uint32_t tag, Oneof<A, B, Member>, bool& matched) {
    using V = std::remove_cvref_t<decltype(m.*Member)>;
    using First = std::variant_alternative_t<1, V>;
    using Second = std::variant_alternative_t<2, V>;
    if (tag == make_tag(A, wire_type_of<First>())) {
      matched = true;
      First value{};
      if (!read_value(value)) return false;
      (m.*Member).template emplace<1>(std::move(value));
    } else if (tag == make_tag(B, wire_type_of<Second>())) {
      matched = true;
      Second value{};
      if (!read_value(value)) return false;
      (m.*Member).template emplace<2>(std::move(value));
    }
    return true;
  }

  bool read_unknown(uint32_t tag, UnknownFields& unknown) {
    UnknownField field;
    field.number = tag >> 3;
    field.wire_type = static_cast<uint8_t>(tag & 7);
    switch (field.wire_type) {
      case kVarint:
        if (!in_.ReadVarint64(&field.value)) return false;
        break;
      case kFixed64:
        if (!in_.ReadLittleEndian64(&field.value)) return false;
        break;
      case kFixed32: {
        uint32_t v = 0;
        if (!in_.ReadLittleEndian32(&v)) return false;
        field.value = v;
        break;
      }
      case kLengthDelimited:
        if (!read_length_delimited(field.bytes)) return false;
        break;
      case kStartGroup: return skip_group(field.number);
      default:  // a stray end-group tag
        return false;
    }
    unknown.push_back(std::move(field));
    return true;
  }

  // Skips up to the end-group tag that closes `number`, nested groups included. Each open
  // group is a level of nesting like a message, so a run of start-group tags cannot hold
  // more than the nesting limit.
  bool skip_group(uint32_t number) {
    std::array<uint32_t, kNestingLimit> open{};
    size_t depth = 0;
    if (depth_ >= kNestingLimit) return false;
    open[depth++] = number;
    while (depth > 0) {
      uint32_t tag = 0;
      if (!read_tag(tag)) return false;
      const uint32_t n = tag >> 3;
      uint64_t ignored = 0;
      uint32_t ignored32 = 0;
      std::string skipped;
      switch (tag & 7) {
        case kVarint:
          if (!in_.ReadVarint64(&ignored)) return false;
          break;
        case kFixed64:
          if (!in_.ReadLittleEndian64(&ignored)) return false;
          break;
        case kFixed32:
          if (!in_.ReadLittleEndian32(&ignored32)) return false;
          break;
        case kLengthDelimited: {
          uint64_t length = 0;
          if (!in_.ReadVarint64(&length) || !fits(length)) return false;
          if (!in_.Skip(static_cast<int>(length))) return false;
          break;
        }
        case kStartGroup:
          if (depth_ + static_cast<int>(depth) >= kNestingLimit) return false;
          open[depth++] = n;
          break;
        case kEndGroup:
          if (open[depth - 1] != n) return false;
          --depth;
          break;
      }
    }
    return true;
  }

  CodedInputStream& in_;
  int depth_ = 0;
};

// ---- Writing ----

// Sizes of the embedded messages in the order the writer meets them.
using SizeCache = std::vector<size_t>;

size_t varint_size(uint64_t v) {
  return CodedOutputStream::VarintSize64(v);
}
size_t tag_size(uint32_t number) {
  return varint_size(make_tag(number, 0));
}

uint64_t int32_wire(int32_t v) {
  // Sign-extended: a negative value takes ten bytes.
  return static_cast<uint64_t>(static_cast<int64_t>(v));
}

size_t unknown_size(const UnknownFields& fields) {
  size_t size = 0;
  for (const auto& f : fields) {
    size += varint_size(make_tag(f.number, f.wire_type));
    switch (f.wire_type) {
      case kVarint: size += varint_size(f.value); break;
      case kFixed64: size += 8; break;
      case kFixed32: size += 4; break;
      default: size += varint_size(f.bytes.size()) + f.bytes.size(); break;
    }
  }
  return size;
}

uint8_t* write_unknown(const UnknownFields& fields, uint8_t* p) {
  for (const auto& f : fields) {
    p = CodedOutputStream::WriteVarint32ToArray(make_tag(f.number, f.wire_type), p);
    switch (f.wire_type) {
      case kVarint: p = CodedOutputStream::WriteVarint64ToArray(f.value, p); break;
      case kFixed64: p = CodedOutputStream::WriteLittleEndian64ToArray(f.value, p); break;
      case kFixed32:
        p = CodedOutputStream::WriteLittleEndian32ToArray(static_cast<uint32_t>(f.value), p);
        break;
      default:
        p = CodedOutputStream::WriteVarint64ToArray(f.bytes.size(), p);
        p = CodedOutputStream::WriteRawToArray(f.bytes.data(), static_cast<int>(f.bytes.size()), p);
        break;
    }
  }
  return p;
}

class Sizer {
 public:
  explicit Sizer(SizeCache& cache) : cache_(cache) {}

  template <typename M>
  size_t message_size(const M& m) {
    size_t size = 0;
    std::apply([&](auto... field) { ((size += field_size(m, field)), ...); },
               typename Table<M>::type{});
    return size + unknown_size(m.unknown);
  }

  // Records the size of an embedded message before those inside it.
  template <typename M>
  size_t embedded_size(const M& m) {
    const size_t slot = cache_.size();
    cache_.push_back(0);
    cache_[slot] = message_size(m);
    return varint_size(cache_[slot]) + cache_[slot];
  }

  static size_t value_size(int32_t v) { return varint_size(int32_wire(v)); }
  static size_t value_size(bool) { return 1; }
  static size_t value_size(const std::string& s) { return varint_size(s.size()) + s.size(); }
  static size_t value_size(const Bytes& b) { return varint_size(b.size()) + b.size(); }

  static bool is_default(int32_t v) { return v == 0; }
  static bool is_default(bool v) { return !v; }
  static bool is_default(const std::string& s) { return s.empty(); }
  static bool is_default(const Bytes& b) { return b.empty(); }

 private:
  template <typename M, uint32_t N, auto Member>
  size_t field_size(const M& m, Field<N, Member>) {
    const auto& value = m.*Member;
    using T = std::remove_cvref_t<decltype(value)>;
    if constexpr (IsVector<T>::value) {
      size_t size = 0;
      for (const auto& e : value) size += tag_size(N) + value_size(e);
      return size;
    } else if constexpr (IsOptional<T>::value) {
      return value ? tag_size(N) + embedded_size(*value) : 0;
    } else {
      return is_default(value) ? 0 : tag_size(N) + value_size(value);
    }
  }

  template <typename M, uint32_t A, uint32_t B, auto Member>
  size_t field_size(const M& m, Oneof<A, B, Member>) {
    const auto& v = m.*Member;
    if (v.index() == 1) return tag_size(A) + value_size(std::get<1>(v));
    if (v.index() == 2) return tag_size(B) + value_size(std::get<2>(v));
    return 0;
  }

  SizeCache& cache_;
};

class Writer {
 public:
  Writer(const SizeCache& cache, uint8_t* p) : cache_(cache), p_(p) {}

  uint8_t* end() const { return p_; }

  template <typename M>
  void message(const M& m) {
    std::apply([&](auto... field) { (write_field(m, field), ...); }, typename Table<M>::type{});
    p_ = write_unknown(m.unknown, p_);
  }

  template <typename M>
  void embedded(uint32_t number, const M& m) {
    tag(number, kLengthDelimited);
    p_ = CodedOutputStream::WriteVarint64ToArray(cache_[next_++], p_);
    message(m);
  }

 private:
  void tag(uint32_t number, uint8_t wire_type) {
    p_ = CodedOutputStream::WriteVarint32ToArray(make_tag(number, wire_type), p_);
  }

  void value(uint32_t n, int32_t v) {
    tag(n, kVarint);
    p_ = CodedOutputStream::WriteVarint64ToArray(int32_wire(v), p_);
  }
  void value(uint32_t n, bool v) {
    tag(n, kVarint);
    *p_++ = v ? 1 : 0;
  }
  void value(uint32_t n, std::string_view s) {
    tag(n, kLengthDelimited);
    p_ = CodedOutputStream::WriteVarint64ToArray(s.size(), p_);
    // An empty Bytes has no storage; the copy takes no null pointer even for 0 bytes.
    if (!s.empty()) {
      p_ = CodedOutputStream::WriteRawToArray(s.data(), static_cast<int>(s.size()), p_);
    }
  }
  void value(uint32_t n, const std::string& s) { value(n, std::string_view(s)); }
  void value(uint32_t n, const Bytes& b) { value(n, b.view()); }

  template <typename M, uint32_t N, auto Member>
  void write_field(const M& m, Field<N, Member>) {
    const auto& v = m.*Member;
    using T = std::remove_cvref_t<decltype(v)>;
    if constexpr (IsVector<T>::value) {
      for (const auto& e : v) value(N, e);
    } else if constexpr (IsOptional<T>::value) {
      if (v) embedded(N, *v);
    } else {
      if (!Sizer::is_default(v)) value(N, v);
    }
  }

  template <typename M, uint32_t A, uint32_t B, auto Member>
  void write_field(const M& m, Oneof<A, B, Member>) {
    const auto& v = m.*Member;
    if (v.index() == 1) value(A, std::get<1>(v));
    if (v.index() == 2) value(B, std::get<2>(v));
  }

  const SizeCache& cache_;
  size_t next_ = 0;
  uint8_t* p_;
};

}  // namespace

void nat_type_fmt(NatType type, std::string& out) {
  switch (type) {
    case NatType::UnknownNat: out += "UNKNOWN_NAT"; return;
    case NatType::Asymmetric: out += "ASYMMETRIC"; return;
    case NatType::Symmetric: out += "SYMMETRIC"; return;
  }
  out += std::to_string(static_cast<int32_t>(type));
}

std::string nat_type_name(NatType type) {
  std::string out;
  nat_type_fmt(type, out);
  return out;
}

tl::expected<RendezvousEnvelope, RendezvousDecodeError> rendezvous_envelope_merge(
    std::span<const uint8_t> bytes) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    return tl::unexpected(RendezvousDecodeError{"message too large"});
  }
  CodedInputStream in(bytes.data(), static_cast<int>(bytes.size()));
  in.PushLimit(static_cast<int>(bytes.size()));
  Reader reader(in);
  RendezvousEnvelope envelope;
  if (!reader.read_envelope(envelope)) {
    return tl::unexpected(RendezvousDecodeError{"invalid rendezvous message"});
  }
  return envelope;
}

std::vector<uint8_t> rendezvous_envelope_write(const RendezvousEnvelope& envelope) {
  SizeCache cache;
  Sizer sizer(cache);
  size_t size = 0;
  std::visit(
      [&](const auto& member) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(member)>, std::monostate>) {
          size += tag_size(envelope.choice_field()) + sizer.embedded_size(member);
        }
      },
      envelope.choice);
  size += unknown_size(envelope.unknown);

  std::vector<uint8_t> out(size);
  if (size == 0) return out;
  Writer writer(cache, out.data());
  std::visit(
      [&](const auto& member) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(member)>, std::monostate>) {
          writer.embedded(envelope.choice_field(), member);
        }
      },
      envelope.choice);
  uint8_t* end = write_unknown(envelope.unknown, writer.end());
  (void)end;
  assert(end == out.data() + out.size());
  return out;
}

}  // namespace zel_common
