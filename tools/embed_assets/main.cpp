// embed_assets: turns a web content folder into a generated C++ source
// holding an EmbeddedAssetTable (src/appcontext/embedded_assets.h).
//
//   embed_assets --root DIR --function NS::NAME --output FILE.cpp --streams FILE.bin
//                [--quality 0-11] [--jobs N]
//                [--icon PIXELS.rgba --icon-width W --icon-height H --icon-function NS::NAME]
//
// Every regular file below the root becomes an entry keyed "/path/below/root".
// ".js" files add a script hash to the list for every page; ".html" pages
// get their own list from the script and style blocks written inside them.
#include <charconv>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "asset_files.h"
#include "brotli_streams.h"
#include "csp_hashes.h"
#include "table_writer.h"

namespace {

using namespace tx::embed;

using Options = std::map<std::string, std::string, std::less<>>;

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) {
      throw std::runtime_error("expected --name value pairs, got " + std::string(name));
    }
    options[std::string(name.substr(2))] = argv[i + 1];
  }
  return options;
}

const std::string& required(const Options& options, std::string_view name) {
  const auto it = options.find(name);
  if (it == options.end()) throw std::runtime_error("missing --" + std::string(name));
  return it->second;
}

unsigned number(const Options& options, std::string_view name, unsigned fallback) {
  const auto it = options.find(name);
  if (it == options.end()) return fallback;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), value);
  if (error != std::errc{} || end != it->second.data() + it->second.size()) {
    throw std::runtime_error("--" + std::string(name) + " needs a number");
  }
  return value;
}

bool ends_with(std::string_view key, std::string_view suffix) { return key.ends_with(suffix); }

std::optional<RawIcon> read_icon(const Options& options) {
  if (!options.contains("icon")) return std::nullopt;
  RawIcon icon;
  icon.function = required(options, "icon-function");
  icon.width = number(options, "icon-width", 0);
  icon.height = number(options, "icon-height", 0);
  std::ifstream in(required(options, "icon"), std::ios::binary);
  icon.pixels.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.is_open() || icon.pixels.size() != std::size_t{icon.width} * icon.height * 4) {
    throw std::runtime_error("icon pixels missing or not width * height * 4 bytes");
  }
  return icon;
}

int run(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  const unsigned quality = number(options, "quality", 11);
  if (quality > 11) throw std::runtime_error("--quality is 0 to 11");
  const unsigned jobs = number(options, "jobs", std::max(1u, std::thread::hardware_concurrency()));

  const std::vector<SourceFile> files = read_asset_folder(required(options, "root"));

  AssetTableSource table;
  table.function = required(options, "function");
  table.icon = read_icon(options);
  for (const SourceFile& file : files) {
    table.keys.push_back(file.key);
    if (ends_with(file.key, ".js")) table.script_hashes.push_back(csp_hash_source(file.bytes));
    if (ends_with(file.key, ".html")) table.pages.push_back({file.key, inline_block_hashes(file.bytes)});
  }
  table.streams = compress_files(files, static_cast<int>(quality), jobs);

  write_asset_table(table, required(options, "output"), required(options, "streams"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "embed_assets: %s\n", error.what());
    return 1;
  }
}
