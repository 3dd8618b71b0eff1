// Reading and writing the JSON form of IPC messages: the id query of every request on the
// socket, and the whole fixture corpus of wire messages (the payloads that read as a message;
// the deliberately broken ones are left out), in bytes per second.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/ipc/data_json.h"

namespace {

namespace fs = std::filesystem;
using libquorvane::ipc::Data;
using libquorvane::ipc::data_from_json;
using libquorvane::ipc::serialize_data_json;

// payloads[i] is the text that messages[i] was read from, as the two vectors grow together. bytes
// sums the payload sizes and feeds only the reading rate, since the writing benchmark counts its
// own output.
struct Corpus {
  std::vector<std::string> payloads;
  std::vector<Data> messages;
  int64_t bytes = 0;
};

// Turns each pair of hex digits into one byte. A trailing odd digit is ignored, so "7b2" yields
// the single byte 0x7b, and a pair that does not start with a hex number makes std::stoi throw.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The payloads of the wire fixtures (tests/data/ipc/*.txt: one per line, optionally after
// "in: " or "out: ", "hex:" for bytes given in hexadecimal) that read as a message.
const Corpus& corpus() {
  // Built on the first call and kept for the life of the process. Both corpus benchmarks call this
  // before their timing loops, so file access and the filtering parse stay out of the figures.
  static const Corpus c = [] {
    Corpus out;
    std::vector<fs::path> files;
    // With an error code, a missing directory ends the loop instead of throwing. The corpus then
    // stays empty and the benchmarks report that themselves.
    std::error_code ec;
    for (auto it = fs::directory_iterator(fs::path(QUORVANE_TEST_DATA) / "ipc", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->is_regular_file() && it->path().extension() == ".txt") files.push_back(it->path());
    // Directory iteration order is unspecified, so sorting keeps the message order the same from
    // run to run.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      for (std::string line; std::getline(in, line);) {
        std::string_view text = line;
        if (text.empty() || text.front() == '#') continue;
        for (std::string_view prefix : {"in: ", "out: "})
          if (text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
        std::string payload(text);
        if (text.substr(0, 4) == "hex:") {
          std::string hex;
          // Spaces may separate the bytes: "hex:7b 7d" becomes "7b7d" and then the two bytes "{}".
          for (char ch : text.substr(4))
            if (ch != ' ') hex.push_back(ch);
          payload = from_hex(hex);
        }
        auto data = data_from_json(payload);
        if (!data) continue;
        // The size has to be taken before the payload is moved into the vector on the next line.
        out.bytes += static_cast<int64_t>(payload.size());
        out.payloads.push_back(std::move(payload));
        out.messages.push_back(std::move(*data));
      }
    }
    return out;
  }();
  return c;
}

void BM_DataFromJsonIdQuery(benchmark::State& state) {
  const std::string query = R"({"t":"Config","c":["id",null]})";
  for (auto _ : state) {
    auto d = data_from_json(query);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * query.size()));
}
BENCHMARK(BM_DataFromJsonIdQuery);

void BM_SerializeDataJsonIdReply(benchmark::State& state) {
  const Data reply{Data::Config{"id", std::string("123456789")}};
  // Counts the text actually produced, as its length is only known after serializing.
  int64_t bytes = 0;
  for (auto _ : state) {
    auto text = serialize_data_json(reply);
    bytes += static_cast<int64_t>(text.size());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_SerializeDataJsonIdReply);

void BM_DataFromJsonCorpus(benchmark::State& state) {
  const Corpus& c = corpus();
  if (c.payloads.empty()) return state.SkipWithError("no readable fixture under tests/data/ipc");
  for (auto _ : state) {
    for (const auto& p : c.payloads) {
      auto d = data_from_json(p);
      benchmark::DoNotOptimize(d);
    }
  }
  // One iteration reads the whole corpus once, so the total is iterations times the corpus size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * c.bytes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.payloads.size()));
  state.counters["messages"] = static_cast<double>(c.payloads.size());
}
BENCHMARK(BM_DataFromJsonCorpus);

void BM_SerializeDataJsonCorpus(benchmark::State& state) {
  const Corpus& c = corpus();
  if (c.messages.empty()) return state.SkipWithError("no readable fixture under tests/data/ipc");
  // Serialized text need not be as long as the fixture it came from, so output sizes are summed
  // here instead of using c.bytes.
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& m : c.messages) {
      auto text = serialize_data_json(m);
      bytes += static_cast<int64_t>(text.size());
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.messages.size()));
}
BENCHMARK(BM_SerializeDataJsonCorpus);

}  // namespace
