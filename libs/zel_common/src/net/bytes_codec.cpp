#include "libs/zel_common/src/net/bytes_codec.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace zel_common::bytes_codec {

namespace {

constexpr size_t kMinGrowth = 64;

IoError overflow() {
  return IoError::make(IoErrorKind::InvalidInput, kOverflowText);
}

}  // namespace

ByteBuffer::ByteBuffer(size_t capacity)
    : storage_(capacity ? std::make_unique_for_overwrite<char[]>(capacity) : nullptr),
      capacity_(capacity) {}

void ByteBuffer::consume(size_t n) {
  assert(n <= size());
  begin_ += n;
  if (begin_ == end_) {
    // Nothing is moved: views handed out by take_front still see their bytes.
    begin_ = end_ = 0;
  }
}

std::string_view ByteBuffer::take_front(size_t n) {
  assert(n <= size());
  std::string_view front(storage_.get() + begin_, n);
  consume(n);
  return front;
}

void ByteBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::span<char> room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

std::span<char> ByteBuffer::prepare(size_t min_free) {
  // Moving the content to the front pays off when room is short, or when at least as many
  // bytes were taken as remain (so moves stay proportional to the bytes that passed).
  if (begin_ > 0 && (capacity_ - end_ < min_free || begin_ >= size())) {
    const size_t n = size();
    std::memmove(storage_.get(), storage_.get() + begin_, n);
    begin_ = 0;
    end_ = n;
  }
  if (capacity_ - end_ < min_free) {
    // Doubling keeps the allocation proportional to the bytes actually held.
    const size_t wanted = std::max({capacity_ * 2, end_ + min_free, kMinGrowth});
    auto grown = std::make_unique_for_overwrite<char[]>(wanted);
    if (end_ > begin_) std::memcpy(grown.get(), storage_.get() + begin_, size());
    end_ -= begin_;
    begin_ = 0;
    storage_ = std::move(grown);
    capacity_ = wanted;
  }
  return {storage_.get() + end_, capacity_ - end_};
}

void ByteBuffer::shrink_to(size_t capacity) {
  if (capacity_ <= capacity || size() > capacity) return;
  auto smaller = capacity ? std::make_unique_for_overwrite<char[]>(capacity) : nullptr;
  if (!empty()) std::memcpy(smaller.get(), storage_.get() + begin_, size());
  end_ -= begin_;
  begin_ = 0;
  storage_ = std::move(smaller);
  capacity_ = capacity;
}

DecodeResult bytes_codec_decode(BytesCodec& codec, ByteBuffer& in) {
  if (codec.raw) {
    if (in.empty()) return std::nullopt;
    return in.take_front(in.size());
  }
  if (!codec.state) {
    if (in.empty()) return std::nullopt;
    const size_t header_len = (in.byte_at(0) & 3u) + 1;
    if (in.size() < header_len) return std::nullopt;
    uint64_t value = 0;
    for (size_t i = header_len; i-- > 0;) value = (value << 8) | in.byte_at(i);
    const uint64_t length = value >> 2;
    if (length > codec.max_packet_length) {
      return tl::unexpected(IoError::make(IoErrorKind::InvalidData, kTooBigPacketText));
    }
    // No room is reserved for the announced payload: the buffer grows only as bytes come in,
    // so a peer cannot make us allocate by sending a large header alone.
    in.consume(header_len);
    codec.state = length;
  }
  const uint64_t length = *codec.state;
  if (in.size() < length) return std::nullopt;
  codec.state.reset();
  return in.take_front(static_cast<size_t>(length));
}

DecodeResult bytes_codec_decode_eof(BytesCodec& codec, ByteBuffer& in) {
  DecodeResult result = bytes_codec_decode(codec, in);
  if (!result || *result) return result;
  if (!in.empty()) {
    return tl::unexpected(IoError::make(IoErrorKind::Other, kBytesRemainingText));
  }
  return std::nullopt;
}

tl::expected<void, IoError> bytes_codec_encode_header(const BytesCodec& codec, uint64_t length,
                                                      ByteBuffer& out) {
  if (codec.raw) return {};
  size_t header_len;
  if (length <= 0x3F) {
    header_len = 1;
  } else if (length <= 0x3FFF) {
    header_len = 2;
  } else if (length <= 0x3FFFFF) {
    header_len = 3;
  } else if (length <= kMaxFrameLength) {
    header_len = 4;
  } else {
    return tl::unexpected(overflow());
  }
  uint64_t value = (length << 2) | (header_len - 1);
  char header[4];
  for (size_t i = 0; i < header_len; ++i, value >>= 8) header[i] = static_cast<char>(value & 0xFF);
  out.append({header, header_len});
  return {};
}

tl::expected<void, IoError> bytes_codec_encode(const BytesCodec& codec, std::string_view payload,
                                               ByteBuffer& out) {
  if (auto header = bytes_codec_encode_header(codec, payload.size(), out); !header) {
    return header;
  }
  out.append(payload);
  return {};
}

}  // namespace zel_common::bytes_codec
