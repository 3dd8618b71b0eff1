// The messages of the rendezvous protocol: one RendezvousEnvelope per frame, a choice of 21
// member messages (envelope fields 6 to 26), in the Protocol Buffers wire format with proto3
// rules. The service sends NatProbeRequest and acts on NatProbeResponse; every other member
// is carried in full without behaviour.
//
// Our own codec on protobuf's CodedInputStream / CodedOutputStream rather than generated
// classes: the protocol's rules differ from them in corner cases (an out-of-range int32
// fails, a repeated member or `update` replaces instead of merging, a oneof is written after
// the other fields, groups are skipped and not kept). Varints, tags and limits still come
// from the library. One field table per message (in the .cpp) drives reader and writer.
//
// Plain values: no sharing, no locking; any thread may encode or decode.
#pragma once

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zel_common {

// An immutable, shared byte buffer (a `bytes` field).
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string data)
      : data_(data.empty() ? nullptr : std::make_shared<const std::string>(std::move(data))) {}
  std::string_view view() const { return data_ ? std::string_view(*data_) : std::string_view(); }
  size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  bool operator==(const Bytes& other) const { return view() == other.view(); }

 private:
  std::shared_ptr<const std::string> data_;
};

// A field that the message's table does not know, kept to be written back.
struct UnknownField {
  uint32_t number = 0;
  uint8_t wire_type = 0;  // 0 varint, 1 fixed 64-bit, 2 length-delimited, 5 fixed 32-bit
  uint64_t value = 0;     // wire types 0, 1 and 5
  std::string bytes;      // wire type 2
  bool operator==(const UnknownField&) const = default;
};
using UnknownFields = std::vector<UnknownField>;

enum class NatType : int32_t { UnknownNat = 0, Asymmetric = 1, Symmetric = 2 };

// "UNKNOWN_NAT", "ASYMMETRIC", "SYMMETRIC"; another value as its number.
void nat_type_fmt(NatType type, std::string& out);
std::string nat_type_name(NatType type);

// Members are named by their envelope field, their fields by number: the protocol gives
// them no behaviour here. fN is field N.

struct Member6 {
  std::string f1;
  int32_t f2 = 0;
  UnknownFields unknown;
  bool operator==(const Member6&) const = default;
};

struct Member7 {
  bool f2 = false;
  UnknownFields unknown;
  bool operator==(const Member7&) const = default;
};

struct Member8 {
  std::string f1;
  int32_t f2 = 0;
  std::string f3;
  int32_t f4 = 0;
  std::string f5;
  std::string f6;
  int32_t f7 = 0;
  bool f8 = false;
  int32_t f9 = 0;
  Bytes f10;
  UnknownFields unknown;
  bool operator==(const Member8&) const = default;
};

struct Member9 {
  Bytes f1;
  std::string f2;
  int32_t f3 = 0;
  int32_t f4 = 0;
  bool f5 = false;
  int32_t f6 = 0;
  Bytes f7;
  UnknownFields unknown;
  bool operator==(const Member9&) const = default;
};

struct Member10 {
  Bytes f1;
  std::string f2;
  std::string f3;
  int32_t f4 = 0;
  std::string f5;
  int32_t f6 = 0;
  Bytes f7;
  UnknownFields unknown;
  bool operator==(const Member10&) const = default;
};

struct Member11 {
  Bytes f1;
  Bytes f2;
  int32_t f3 = 0;
  std::string f4;
  std::variant<std::monostate, int32_t, bool> f5_or_f6;  // oneof: field 5 int32, field 6 bool
  std::string f7;
  int32_t f8 = 0;
  bool f9 = false;
  int32_t f10 = 0;
  Bytes f11;
  UnknownFields unknown;
  bool operator==(const Member11&) const = default;
};

struct Member12 {
  Bytes f1;
  std::string f2;
  Bytes f3;
  UnknownFields unknown;
  bool operator==(const Member12&) const = default;
};

struct Member13 {
  Bytes f1;
  Bytes f2;
  std::string f3;
  std::string f4;
  std::string f5;
  Bytes f6;
  UnknownFields unknown;
  bool operator==(const Member13&) const = default;
};

// A server list: envelope field 14, and `update` of NatProbeResponse.
struct ServerListUpdate {
  int32_t serial = 0;
  std::vector<std::string> servers;
  UnknownFields unknown;
  bool operator==(const ServerListUpdate&) const = default;
};

struct Member15 {
  std::string f1;
  Bytes f2;
  Bytes f3;
  std::string f4;
  bool f5 = false;
  UnknownFields unknown;
  bool operator==(const Member15&) const = default;
};

struct Member16 {
  int32_t f1 = 0;
  int32_t f2 = 0;
  UnknownFields unknown;
  bool operator==(const Member16&) const = default;
};

struct Member17 {
  std::string f1;
  UnknownFields unknown;
  bool operator==(const Member17&) const = default;
};

struct Member18 {
  std::string f1;
  std::string f2;
  Bytes f3;
  std::string f4;
  bool f5 = false;
  std::string f6;
  int32_t f7 = 0;
  std::string f8;
  UnknownFields unknown;
  bool operator==(const Member18&) const = default;
};

struct Member19 {
  Bytes f1;
  std::string f2;
  std::string f3;
  std::variant<std::monostate, std::string, Bytes> f4_or_f5;  // oneof: 4 string, 5 bytes
  std::string f6;
  std::string f7;
  int32_t f9 = 0;
  Bytes f10;
  int32_t f11 = 0;
  UnknownFields unknown;
  bool operator==(const Member19&) const = default;
};

struct NatProbeRequest {
  int32_t serial = 0;  // the client's server-list serial
  UnknownFields unknown;
  bool operator==(const NatProbeRequest&) const = default;
};

struct NatProbeResponse {
  int32_t port = 0;  // the port the server saw the request come from
  std::optional<ServerListUpdate> update;
  UnknownFields unknown;
  bool operator==(const NatProbeResponse&) const = default;
};

struct Member22 {
  std::string f1;
  std::string f2;
  std::string f3;
  std::string f4;
  std::string f5;
  std::string f6;
  std::string f7;
  UnknownFields unknown;
  bool operator==(const Member22&) const = default;
};

struct Member23 {
  std::string f1;
  std::vector<std::string> f2;
  UnknownFields unknown;
  bool operator==(const Member23&) const = default;
};

struct Member24 {
  Bytes f1;
  UnknownFields unknown;
  bool operator==(const Member24&) const = default;
};

struct Member25 {
  std::vector<Bytes> f1;
  UnknownFields unknown;
  bool operator==(const Member25&) const = default;
};

// The same layout as Member17.
struct Member26 {
  std::string f1;
  UnknownFields unknown;
  bool operator==(const Member26&) const = default;
};

struct RendezvousEnvelope {
  // Alternative i (from 1) is envelope field i + 5.
  using Choice = std::variant<std::monostate, Member6, Member7, Member8, Member9, Member10,
                              Member11, Member12, Member13, ServerListUpdate, Member15, Member16,
                              Member17, Member18, Member19, NatProbeRequest, NatProbeResponse,
                              Member22, Member23, Member24, Member25, Member26>;
  static constexpr uint32_t kFirstChoiceField = 6;

  Choice choice;
  UnknownFields unknown;

  // Sets the one choice; any earlier one is dropped.
  template <typename M>
  void set(M member) {
    choice = std::move(member);
  }
  // The choice if it is an M, else null.
  template <typename M>
  const M* get() const {
    return std::get_if<M>(&choice);
  }
  // The envelope field number of the choice; 0 when none is set.
  uint32_t choice_field() const {
    return choice.index() == 0 ? 0 : static_cast<uint32_t>(choice.index()) + kFirstChoiceField - 1;
  }
  bool operator==(const RendezvousEnvelope&) const = default;
};

struct RendezvousDecodeError {
  std::string text;
};

// Decodes the payload of one frame (the whole span is one envelope). Any fault fails the
// whole decode; nothing partial is returned.
tl::expected<RendezvousEnvelope, RendezvousDecodeError> rendezvous_envelope_merge(
    std::span<const uint8_t> bytes);

// The encoding, exactly as long as its computed size (empty for an envelope with nothing set).
std::vector<uint8_t> rendezvous_envelope_write(const RendezvousEnvelope& envelope);

}  // namespace zel_common

template <>
struct fmt::formatter<zel_common::NatType> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(zel_common::NatType t, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(zel_common::nat_type_name(t), ctx);
  }
};
