#include "libs/zel_common/src/net/bytes_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zel_common::bytes_codec {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string payload_of(size_t n) {
  std::string p(n, '\0');
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return p;
}

// Feeds the chunks one after another, decoding after each, and collects the frames.
std::vector<std::string> decode_chunks(BytesCodec& codec, ByteBuffer& in,
                                       const std::vector<std::string>& chunks) {
  std::vector<std::string> frames;
  for (const auto& chunk : chunks) {
    in.append(chunk);
    for (;;) {
      auto r = bytes_codec_decode(codec, in);
      EXPECT_TRUE(r.has_value()) << r.error().text;
      if (!r || !*r) break;
      frames.emplace_back(**r);
    }
  }
  return frames;
}

TEST(BytesCodec, EncodesShortestHeaderAtEveryBoundary) {
  struct Case {
    size_t length;
    std::string header;
  };
  const Case kCases[] = {
      {0, bytes({0x00})},
      {30, bytes({0x78})},
      {63, bytes({0xFC})},
      {64, bytes({0x01, 0x01})},
      {100, bytes({0x91, 0x01})},
      {16383, bytes({0xFD, 0xFF})},
      {16384, bytes({0x02, 0x00, 0x01})},
      {70000, bytes({0xC2, 0x45, 0x04})},
      {4194303, bytes({0xFE, 0xFF, 0xFF})},
      {4194304, bytes({0x03, 0x00, 0x00, 0x01})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.length);
    const std::string payload = payload_of(c.length);
    BytesCodec codec;
    ByteBuffer out;
    ASSERT_TRUE(bytes_codec_encode(codec, payload, out));
    ASSERT_EQ(out.size(), c.header.size() + c.length);
    EXPECT_EQ(out.view().substr(0, c.header.size()), c.header);
    EXPECT_TRUE(out.view().substr(c.header.size()) == payload);

    auto frame = bytes_codec_decode(codec, out);
    ASSERT_TRUE(frame && *frame);
    EXPECT_TRUE(**frame == payload);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(codec.state);
  }
}

TEST(BytesCodec, OverflowIsRefusedByLengthAndAppendsNothing) {
  BytesCodec codec;
  ByteBuffer out;
  out.append("kept");
  for (uint64_t length : {kMaxFrameLength + 1, uint64_t{1} << 40, ~uint64_t{0}}) {
    SCOPED_TRACE(length);
    auto r = bytes_codec_encode_header(codec, length, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().text, "Overflow");
    EXPECT_EQ(out.view(), "kept");
  }
  ASSERT_TRUE(bytes_codec_encode_header(codec, kMaxFrameLength, out));
  EXPECT_EQ(out.view(), "kept" + bytes({0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(BytesCodec, DecodesHeadersAndPayloadsSplitAcrossReads) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> frames;
  };
  const std::string p100 = payload_of(100);
  const std::string p30 = payload_of(30);
  const std::string p70000 = payload_of(70000);
  const Case kCases[] = {
      {"empty frame", {bytes({0x00})}, {""}},
      {"longer header for an empty payload",
       {bytes({0x01, 0x00}), bytes({0x02, 0x00, 0x00})},
       {"", ""}},
      {"two-byte header cut after its first byte",
       {bytes({0x91}), bytes({0x01}) + p100.substr(0, 40), p100.substr(40)},
       {p100}},
      {"three-byte header one byte at a time",
       {bytes({0xC2}), bytes({0x45}), bytes({0x04}), p70000},
       {p70000}},
      {"four-byte header in three pieces",
       {bytes({0x17, 0x00}), bytes({0x00}), bytes({0x00}) + "he", "llo"},
       {"hello"}},
      {"payload in three reads",
       {bytes({0x78}) + p30.substr(0, 10), p30.substr(10, 5), p30.substr(15)},
       {p30}},
      {"two frames in one read", {bytes({0x78}) + p30 + bytes({0x08}) + "ab"}, {p30, "ab"}},
      {"frame end and next header in one read",
       {bytes({0x08}) + "a", "b" + bytes({0x91}), bytes({0x01}) + p100},
       {"ab", p100}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BytesCodec codec;
    ByteBuffer in(16);
    EXPECT_EQ(decode_chunks(codec, in, c.chunks), c.frames);
  }
}

TEST(BytesCodec, ConsumesHeaderOnceAndKeepsAnnouncedLength) {
  BytesCodec codec;
  ByteBuffer in;
  in.append(bytes({0x91}));
  ASSERT_EQ(bytes_codec_decode(codec, in), DecodeResult(std::nullopt));
  EXPECT_EQ(in.size(), 1u) << "an incomplete header is not consumed";
  EXPECT_FALSE(codec.state);

  in.append(bytes({0x01}) + "0123456789");
  ASSERT_EQ(bytes_codec_decode(codec, in), DecodeResult(std::nullopt));
  EXPECT_EQ(in.view(), "0123456789") << "the whole header is consumed at once";
  EXPECT_EQ(codec.state, 100u);
}

TEST(BytesCodec, EndOfStream) {
  struct Case {
    const char* name;
    std::string buffered;
    std::vector<std::string> frames;  // delivered before the end
    bool clean;
  };
  const Case kCases[] = {
      {"nothing buffered", "", {}, true},
      {"lone complete header", bytes({0x78}), {}, true},
      {"complete frame then end", bytes({0x08}) + "ab", {"ab"}, true},
      {"part of a payload", bytes({0x78}) + "0123456789", {}, false},
      {"part of a header", bytes({0x91}), {}, false},
      {"frame then part of a header", bytes({0x08}) + "ab" + bytes({0x03, 0x00}), {"ab"}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BytesCodec codec;
    ByteBuffer in;
    in.append(c.buffered);
    std::vector<std::string> frames;
    DecodeResult r;
    for (;;) {
      r = bytes_codec_decode_eof(codec, in);
      if (!r || !*r) break;
      frames.emplace_back(**r);
    }
    EXPECT_EQ(frames, c.frames);
    if (c.clean) {
      EXPECT_EQ(r, DecodeResult(std::nullopt));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, IoErrorKind::Other);
      EXPECT_EQ(r.error().text, "bytes remaining on stream");
    }
  }
}

TEST(BytesCodec, TooBigPacketLeavesHeaderInPlace) {
  BytesCodec codec;
  codec.max_packet_length = 100;
  ByteBuffer in;
  in.append(bytes({0x95, 0x01}) + "x");  // announces 101
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = bytes_codec_decode(codec, in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().text, "Too big packet");
    EXPECT_EQ(in.size(), 3u);
    EXPECT_FALSE(codec.state);
  }

  ByteBuffer fits;
  fits.append(bytes({0x91, 0x01}) + payload_of(100));  // exactly the limit
  auto r = bytes_codec_decode(codec, fits);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->size(), 100u);
}

TEST(BytesCodec, LargeAnnouncedLengthDoesNotReserveMemory) {
  BytesCodec codec;
  ByteBuffer in(64);
  in.append(bytes({0xFF, 0xFF, 0xFF, 0xFF}) + "abcdef");  // announces 2^30 - 1 bytes
  ASSERT_EQ(bytes_codec_decode(codec, in), DecodeResult(std::nullopt));
  EXPECT_EQ(codec.state, kMaxFrameLength);
  EXPECT_EQ(in.capacity(), 64u);

  // As the payload trickles in, the buffer stays in proportion to what arrived.
  const std::string chunk(4096, 'z');
  size_t arrived = 6;
  for (int i = 0; i < 256; ++i) {
    in.append(chunk);
    arrived += chunk.size();
    ASSERT_EQ(bytes_codec_decode(codec, in), DecodeResult(std::nullopt));
    ASSERT_LE(in.capacity(), 2 * arrived);
  }
  EXPECT_EQ(in.size(), arrived);
}

TEST(BytesCodec, RawModePassesBytesThrough) {
  BytesCodec codec;
  codec.raw = true;
  ByteBuffer out;
  ASSERT_TRUE(bytes_codec_encode(codec, payload_of(100), out));
  EXPECT_TRUE(out.view() == payload_of(100));
  ASSERT_TRUE(bytes_codec_encode_header(codec, ~uint64_t{0}, out));
  EXPECT_EQ(out.size(), 100u);

  auto whole = bytes_codec_decode(codec, out);
  ASSERT_TRUE(whole && *whole);
  EXPECT_TRUE(**whole == payload_of(100));
  EXPECT_EQ(bytes_codec_decode(codec, out), DecodeResult(std::nullopt));
  EXPECT_EQ(bytes_codec_decode_eof(codec, out), DecodeResult(std::nullopt));
}

// Many frames of every header size, cut at random places, come back whole and in order.
TEST(BytesCodec, RoundTripsRandomFramesInRandomChunks) {
  std::mt19937 rng(20261221);
  const size_t kSizes[] = {0, 1, 63, 64, 200, 16383, 16384, 20000, 4194304};
  std::vector<std::string> payloads;
  BytesCodec codec;
  ByteBuffer stream;
  for (int i = 0; i < 40; ++i) {
    std::string p = payload_of(kSizes[rng() % std::size(kSizes)]);
    if (!p.empty()) p[rng() % p.size()] = static_cast<char>(i);
    ASSERT_TRUE(bytes_codec_encode(codec, p, stream));
    payloads.push_back(std::move(p));
  }
  std::vector<std::string> chunks;
  const std::string_view all = stream.view();
  for (size_t pos = 0; pos < all.size();) {
    const size_t n = std::min<size_t>(all.size() - pos, 1 + rng() % 9000);
    chunks.emplace_back(all.substr(pos, n));
    pos += n;
  }
  ByteBuffer in(8192);
  EXPECT_EQ(decode_chunks(codec, in, chunks), payloads);
  EXPECT_EQ(bytes_codec_decode_eof(codec, in), DecodeResult(std::nullopt));
}

TEST(ByteBuffer, FrontViewsSurviveTakingMoreAndRoomKeepsContent) {
  ByteBuffer b(8);
  b.append("abcdef");
  std::string_view first = b.take_front(2);
  std::string_view second = b.take_front(3);
  EXPECT_EQ(first, "ab");
  EXPECT_EQ(second, "cde");
  EXPECT_EQ(b.view(), "f");

  std::span<char> room = b.prepare(20);
  ASSERT_GE(room.size(), 20u);
  room[0] = 'g';
  b.commit(1);
  EXPECT_EQ(b.view(), "fg");
  b.consume(2);
  EXPECT_TRUE(b.empty());
}

TEST(ByteBuffer, ShrinksOnlyWhenTheContentFits) {
  struct Case {
    const char* name;
    size_t taken;  // of 100 bytes appended
    size_t shrink_to;
    size_t capacity_after;
  };
  const Case kCases[] = {
      {"content fits", 90, 16, 16},
      {"content exactly fits", 84, 16, 16},
      {"content too large", 10, 16, 4096},
      {"already small enough", 90, 8192, 4096},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ByteBuffer b(4096);
    std::string content;
    for (int i = 0; i < 100; ++i) content.push_back(static_cast<char>('a' + i % 26));
    b.append(content);
    b.consume(c.taken);
    b.shrink_to(c.shrink_to);
    EXPECT_EQ(b.capacity(), c.capacity_after);
    EXPECT_EQ(b.view(), std::string_view(content).substr(c.taken));
    b.append("z");
    EXPECT_EQ(b.view().back(), 'z');
  }
}

}  // namespace
}  // namespace zel_common::bytes_codec
