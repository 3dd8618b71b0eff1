// The length-prefixed frame codec of every message stream (local IPC and TCP): a header of one
// to four bytes, little-endian, whose two low bits give the header length minus one and whose
// value shifted right by two gives the payload length, then the payload. Also the byte buffer
// the codec reads from and appends to. A codec and its buffers belong to one connection and
// are used by one task at a time; nothing here locks or shares.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "libs/zel_common/src/io_error.h"

namespace zel_common::bytes_codec {

inline constexpr uint64_t kMaxFrameLength = (uint64_t{1} << 30) - 1;

inline constexpr std::string_view kOverflowText = "Overflow";
inline constexpr std::string_view kTooBigPacketText = "Too big packet";
inline constexpr std::string_view kBytesRemainingText = "bytes remaining on stream";

// A contiguous byte queue: bytes are appended at the back and taken from the front. Taking
// from the front moves nothing, so a view returned by take_front stays valid until the next
// append, prepare or clear. Capacity grows geometrically and only when bytes need the room.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(size_t capacity);
  ByteBuffer(ByteBuffer&&) noexcept = default;
  ByteBuffer& operator=(ByteBuffer&&) noexcept = default;

  size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  // Bytes allocated, used or not.
  size_t capacity() const { return capacity_; }
  std::string_view view() const { return {storage_.get() + begin_, size()}; }
  uint8_t byte_at(size_t i) const { return static_cast<uint8_t>(storage_[begin_ + i]); }

  // REQUIRES: n <= size().
  void consume(size_t n);
  // REQUIRES: n <= size(). The first n bytes, removed from the buffer.
  std::string_view take_front(size_t n);

  void append(std::string_view bytes);
  // Free room of at least min_free bytes after the content (more when the buffer already has
  // it), for a read straight into the buffer; then commit what was written.
  std::span<char> prepare(size_t min_free);
  // REQUIRES: n <= the size of the span the last prepare returned.
  void commit(size_t n) { end_ += n; }
  void clear() { begin_ = end_ = 0; }
  // Gives back the room beyond `capacity` when the content fits in it, so that one large
  // frame does not keep its memory for the life of the connection. Invalidates views.
  void shrink_to(size_t capacity);

 private:
  std::unique_ptr<char[]> storage_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

struct BytesCodec {
  // Payload length of a header already taken out of the read buffer.
  std::optional<uint64_t> state;
  uint64_t max_packet_length = std::numeric_limits<uint64_t>::max();
  // Pass-through: no headers at all.
  bool raw = false;
};

// A frame is a view of the read buffer (valid until it is next appended to); nullopt means
// more bytes are needed.
using DecodeResult = tl::expected<std::optional<std::string_view>, IoError>;

// Takes the next frame off the front of `in`. A header is consumed as soon as it is whole;
// its payload only together with the frame. Errors leave codec and buffer unchanged.
DecodeResult bytes_codec_decode(BytesCodec& codec, ByteBuffer& in);

// The last decode when the stream has ended: a frame, nullopt for a clean end (nothing
// buffered), or "bytes remaining on stream" when part of a header or payload is left.
DecodeResult bytes_codec_decode_eof(BytesCodec& codec, ByteBuffer& in);

// Appends the shortest header for `payload` and the payload to `out`. A payload longer than
// kMaxFrameLength fails with "Overflow" and appends nothing.
tl::expected<void, IoError> bytes_codec_encode(const BytesCodec& codec, std::string_view payload,
                                               ByteBuffer& out);

// The header part of bytes_codec_encode for a payload of `length` bytes (nothing in raw mode).
tl::expected<void, IoError> bytes_codec_encode_header(const BytesCodec& codec, uint64_t length,
                                                      ByteBuffer& out);

}  // namespace zel_common::bytes_codec
