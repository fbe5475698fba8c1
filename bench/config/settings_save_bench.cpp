// Saving a settings store of about 100 kB: the plain durable write (two
// flushed files and two replacements) and the main window's three-way merge
// on top of it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config/config_store.h"
#include "config/settings_store.h"
#include "test_support/temp_dir.h"

namespace {

// {"state":{"setting0000":"value…",…},"version":N}, about 100 kB.
std::string settings_document(int version, int changed_setting) {
  std::string state;
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) state += ',';
    const char mark = i == changed_setting ? 'b' : 'a';
    state += fmt::format("\"setting{:04}\":\"{}\"", i, std::string(80, mark));
  }
  return fmt::format("{{\"state\":{{{}}},\"version\":{}}}", state, version);
}

void BM_WriteSettingsStore(benchmark::State& state) {
  tx::test::TempDir dir;
  const auto store = dir.path() / "settings.json";
  const std::string documents[] = {settings_document(1, -1), settings_document(1, 7)};
  std::size_t round = 0;
  for (auto _ : state) {
    const auto& document = documents[round++ % 2];
    if (!tx::config::write_config_json_locked(store, document)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(documents[0].size()));
}
BENCHMARK(BM_WriteSettingsStore)->Unit(benchmark::kMillisecond);

void BM_MergeSaveSettingsStore(benchmark::State& state) {
  tx::test::TempDir dir;
  const auto store = dir.path() / "settings.json";
  const std::string base = settings_document(1, -1);
  if (!tx::config::write_config_json_locked(store, base)) {
    state.SkipWithError("setup failed");
    return;
  }
  // Each save changes one setting of the loaded content, as the window does.
  int changed = 0;
  for (auto _ : state) {
    const std::string incoming = settings_document(1, changed++ % 1000);
    if (!tx::config::save_settings_versioned(store, incoming, base)) {
      state.SkipWithError("save failed");
    }
  }
}
BENCHMARK(BM_MergeSaveSettingsStore)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
