// The catalog index read, checked and written, and URL parsing.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "plugins/catalog_client.h"
#include "url/web_url.h"

namespace {

using tx::plugins::Release;

// 500 releases in 1.5 MiB: each carries keys the reader skips, as a catalog
// with descriptions and screenshots would.
std::string full_index() {
  const std::string sha(64, 'a');
  std::string body = R"({"schema_version":1,"plugins":[)";
  for (int i = 0; i < 500; ++i) {
    Release release;
    release.id = fmt::format("plugin-{}", i);
    release.version = "1.2.3";
    release.name = fmt::format("Plugin number {}", i);
    release.author = "An Author";
    release.permissions = {"network.fetch", "network.localhost", "fs.read"};
    release.min_app_version = "0.9.0";
    release.platforms = {"windows", "linux"};
    const tx::plugins::ReleasePin pin{release.id, release.version, sha};
    release.package = {tx::plugins::build_release_url(pin, "download"), 123'456, sha};
    std::string text = tx::plugins::serialize_catalog_release(release);
    text.insert(1, R"("description":")" + std::string(2'600, 'd') + R"(",)");
    body += (i ? "," : "") + text;
  }
  body += "]}";
  body.append(1'572'864 - body.size(), ' ');
  return body;
}

void BM_CatalogIndexReadCheckWrite(benchmark::State& state) {
  const std::string body = full_index();
  for (auto _ : state) {
    auto reply = tx::plugins::read_catalog_index(body);
    if (!reply || reply->releases.size() != 500) state.SkipWithError("index not read");
    std::string text = tx::json::to_canonical_text(*reply);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_CatalogIndexReadCheckWrite)->Unit(benchmark::kMillisecond);

void BM_ParseUrl(benchmark::State& state) {
  const std::string urls[] = {
      "https://example.com/api/v1/items?page=2&sort=name#top",
      "http://127.0.0.1:8080/service/status",
      "https://tarvex.app/api/v1/plugins/my-plugin/download?version=1.2.3&sha256=abc",
      "HTTP://User:Pass@Example.ORG:80/a/./b/../c/%7Efile.txt",
  };
  std::size_t at = 0;
  for (auto _ : state) {
    auto url = tx::url::parse_url(urls[at++ & 3]);
    benchmark::DoNotOptimize(url);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseUrl);

}  // namespace

BENCHMARK_MAIN();
