// Feeds arbitrary bytes through the framed TCP reader, as one read and cut into small reads,
// and checks that the cut changes neither the frames nor how the stream ends, and that the
// read buffer never grows far beyond what arrived.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "libs/zel_common/src/net/stream.h"
#include "libs/zel_common/src/net/stream_internal.h"

namespace {

namespace asio = boost::asio;
using zel_common::stream_internal::ErrorCode;

// Hands out the input in pieces of the given sizes (cycled), then the end.
class PiecesStream : public zel_common::stream_internal::ByteStream {
 public:
  PiecesStream(std::string input, std::vector<size_t> pieces)
      : input_(std::move(input)), pieces_(std::move(pieces)) {}

  asio::awaitable<std::pair<ErrorCode, size_t>> read_some(std::span<char> into) override {
    if (pos_ == input_.size()) co_return std::pair{ErrorCode(asio::error::eof), size_t{0}};
    size_t n = pieces_.empty() ? input_.size() - pos_ : pieces_[next_++ % pieces_.size()];
    n = std::min({n, input_.size() - pos_, into.size()});
    std::copy_n(input_.data() + pos_, n, into.data());
    pos_ += n;
    co_return std::pair{ErrorCode(), n};
  }

  asio::awaitable<std::pair<ErrorCode, size_t>> write_some(std::span<const char> from) override {
    co_return std::pair{ErrorCode(), from.size()};
  }

 private:
  std::string input_;
  std::vector<size_t> pieces_;
  size_t pos_ = 0;
  size_t next_ = 0;
};

struct Outcome {
  std::vector<zel_common::Frame> frames;
  std::optional<std::string> error;
  bool operator==(const Outcome&) const = default;
};

Outcome run(const std::string& input, std::vector<size_t> pieces) {
  asio::io_context io;
  auto body = [](std::string input, std::vector<size_t> pieces) -> asio::awaitable<Outcome> {
    auto conn = zel_common::stream_internal::make_tcp_framed_conn(
        std::make_unique<PiecesStream>(input, std::move(pieces)), zel_common::SocketAddr());
    Outcome out;
    for (;;) {
      auto next = co_await zel_common::tcp_framed_next(conn);
      if (conn.read_buffer_capacity() > 2 * input.size() + 2 * zel_common::kConnBufferCapacity) {
        std::abort();
      }
      if (!next) {
        out.error = next.error().text;
        break;
      }
      if (!*next) break;
      out.frames.push_back(std::move(**next));
    }
    co_return out;
  };
  auto fut = asio::co_spawn(io, body(input, std::move(pieces)), asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<size_t> pieces;
  for (size_t i = 0; i < 4; ++i) pieces.push_back(1 + ((data[0] >> (2 * i)) & 3) * 5);
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!(run(input, {}) == run(input, pieces))) std::abort();
  return 0;
}
