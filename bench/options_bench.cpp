// Option lookup: one key found in each layer (override, stored, default) or in none, and
// the merged map that answers an Options query, on a store holding 100 stored options.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "libs/zel_common/src/config/config.h"
#include "libs/zel_common/src/config/options.h"
#include "libs/zel_common/src/config/settings_maps.h"

namespace {

namespace fs = std::filesystem;
using namespace zel_common::config;

constexpr int kStoredOptions = 100;

// A store of its own in a temporary directory, loaded once with kStoredOptions options.
struct Fixture {
  fs::path dir;
  std::unique_ptr<ConfigStore> store;

  Fixture() {
    dir = fs::temp_directory_path() / ("options_bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    StoreEnv env = StoreEnv::system();
    env.file_path = [d = dir](std::string_view suffix) {
      return d / ("Quorvane" + std::string(suffix) + ".toml");
    };
    env.platform_uuid = [] { return std::optional<std::string>("bench-platform-uuid"); };
    store = std::make_unique<ConfigStore>(env);
    OptionMap options;
    for (int i = 0; i < kStoredOptions; ++i)
      options["stored-option-" + std::to_string(i)] = "value-" + std::to_string(i);
    set_options(options, *store);
    DEFAULT_SETTINGS.set("bench-default-option", "default-value");
    OVERRIDE_SETTINGS.set("bench-override-option", "override-value");
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void lookup(benchmark::State& state, std::string_view key) {
  ConfigStore& store = *fixture().store;
  for (auto _ : state) {
    auto v = get_option(key, store);
    benchmark::DoNotOptimize(v);
  }
}

void BM_GetOptionOverride(benchmark::State& state) {
  lookup(state, "bench-override-option");
}
void BM_GetOptionStored(benchmark::State& state) {
  lookup(state, "stored-option-57");
}
void BM_GetOptionDefault(benchmark::State& state) {
  lookup(state, "bench-default-option");
}
void BM_GetOptionUnset(benchmark::State& state) {
  lookup(state, "no-such-option");
}
BENCHMARK(BM_GetOptionOverride);
BENCHMARK(BM_GetOptionStored);
BENCHMARK(BM_GetOptionDefault);
BENCHMARK(BM_GetOptionUnset);

void BM_GetOptionsMerged(benchmark::State& state) {
  ConfigStore& store = *fixture().store;
  for (auto _ : state) {
    auto all = get_options(store);
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_GetOptionsMerged);

// Concurrent readers of one store, as the service's background jobs read beside its handler.
void BM_GetOptionStoredThreads(benchmark::State& state) {
  lookup(state, "stored-option-57");
}
BENCHMARK(BM_GetOptionStoredThreads)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
