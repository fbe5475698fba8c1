// One vault key derivation: what every unlock, password change and clearing
// of a locked vault waits for.
#include <benchmark/benchmark.h>

#include "config/vault_cipher.h"

namespace {

void BM_DeriveVaultKey(benchmark::State& state) {
  const tx::config::Bytes salt = tx::config::random_bytes(tx::config::kVaultSaltBytes);
  for (auto _ : state) {
    auto key = tx::config::derive_vault_key("correct horse battery staple", salt);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_DeriveVaultKey)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
