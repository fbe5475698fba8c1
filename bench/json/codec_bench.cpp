// Reading and writing a folder listing's worth of directory entries, the
// shape of the hottest IPC replies and stored documents.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "json/json.h"

namespace {

// EnumTraits below lists the texts in this same order and nothing else links the two, so a new
// kind needs its name at the matching position.
enum class EntryKind { File, Directory, Symlink, Junction };

// make_listing() fills this with designated initializers, which must follow the declaration order,
// so reordering members can break the build.
struct DirEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  std::int64_t created = 0;
  std::string attributes;
  std::optional<std::string> link_target;
  EntryKind kind = EntryKind::File;
  bool hidden = false;
};

}  // namespace

// A specialization cannot be declared inside the unnamed namespace, which is why that is closed
// here and reopened afterwards. It also has to come before the first use of the codec with this
// type.
template <>
struct tx::json::EnumTraits<EntryKind> {
  static constexpr std::array names{std::string_view{"file"}, std::string_view{"directory"},
                                    std::string_view{"symlink"}, std::string_view{"junction"}};
};

template <>
struct tx::json::RecordTraits<DirEntry> {
  static constexpr std::string_view name = "DirEntry";
  static constexpr bool strict = false;
  // Ties each JSON key to a member pointer. A member added to DirEntry also needs a row here to be
  // part of what is measured.
  static constexpr auto fields = std::tuple{
      required("name", &DirEntry::name),
      required("path", &DirEntry::path),
      required("is_dir", &DirEntry::is_dir),
      required<UsizeCodec>("size", &DirEntry::size),
      required("modified", &DirEntry::modified),
      required("created", &DirEntry::created),
      required("attributes", &DirEntry::attributes),
      optional("link_target", &DirEntry::link_target),
      required("kind", &DirEntry::kind),
      defaulted("hidden", &DirEntry::hidden),
  };
};

namespace {

// Both the length of the listing and the item count in report(), so the item rate stays right when
// it changes.
constexpr std::size_t kEntryCount = 1000;

// Everything derives from the index, so each run handles the same text. The different divisors mix
// the cases: 13 is a file turned link, 91 = 7 * 13 a directory turned link.
std::vector<DirEntry> make_listing() {
  std::vector<DirEntry> entries;
  entries.reserve(kEntryCount);
  for (std::size_t index = 0; index < kEntryCount; ++index) {
    const bool is_dir = index % 7 == 0;
    // The times lie above 2^53, where a double no longer holds each integer: near
    // 132'000'000'000'000'000 doubles are 16 apart, so neighbouring created values need true
    // 64-bit integers.
    DirEntry entry{
        .name = fmt::format("{} {:04}.{}", is_dir ? "Folder" : "Report", index, is_dir ? "d" : "txt"),
        .is_dir = is_dir,
        .size = is_dir ? 0 : index * 4099,
        .modified = 133'000'000'000'000'000 + static_cast<std::int64_t>(index) * 10'000'000,
        .created = 132'000'000'000'000'000 + static_cast<std::int64_t>(index),
        .attributes = index % 3 == 0 ? "RA" : "A",
        .kind = is_dir ? EntryKind::Directory : EntryKind::File,
        .hidden = index % 11 == 0,
    };
    entry.path = "/home/user/projects/tarvex/fixtures/" + entry.name;
    // Gives the optional field both present and absent cases and adds non-ASCII text. Only kind
    // changes, so entry 91 keeps is_dir true while being a Symlink.
    if (index % 13 == 0) {
      entry.link_target = "/mnt/data/é/" + entry.name;
      entry.kind = EntryKind::Symlink;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Built on the first call and then shared. The benchmarks call it before their loops, so building
// it is never timed.
const std::vector<DirEntry>& listing() {
  static const std::vector<DirEntry> entries = make_listing();
  return entries;
}

// Call it after the loop, when the iteration count is final. The bytes are those of the JSON text,
// whether written or read, which keeps the rates comparable.
void report(benchmark::State& state, std::size_t bytes_per_iteration) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntryCount));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_iteration));
}

void BM_WriteListing(benchmark::State& state) {
  const auto& entries = listing();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = tx::json::to_text(entries);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  report(state, bytes);
}
BENCHMARK(BM_WriteListing);

// The writer alone, without the growth of a fresh reply buffer.
void BM_WriteListingIntoReusedBuffer(benchmark::State& state) {
  const auto& entries = listing();
  std::string buffer;
  for (auto _ : state) {
    // Clearing keeps the capacity in practice, so only the first iteration grows the buffer. The
    // last text stays in it and gives the size for report().
    buffer.clear();
    tx::json::append_text(buffer, entries);
    benchmark::DoNotOptimize(buffer.data());
  }
  report(state, buffer.size());
}
BENCHMARK(BM_WriteListingIntoReusedBuffer);

// Times the whole way from text to records, including freeing the records at the end of each
// iteration.
void BM_ReadListingFromText(benchmark::State& state) {
  const std::string text = tx::json::to_text(listing());
  for (auto _ : state) {
    auto entries = tx::json::from_text<std::vector<DirEntry>>(text);
    benchmark::DoNotOptimize(entries.data());
  }
  report(state, text.size());
}
BENCHMARK(BM_ReadListingFromText);

// Parses once before the loop, so only the step from value to records is timed.
// BM_ParseListingIntoValue measures the step before it.
void BM_ReadListingFromValue(benchmark::State& state) {
  const std::string text = tx::json::to_text(listing());
  const tx::json::Value value = tx::json::parse_value(text);
  for (auto _ : state) {
    auto entries = tx::json::from_value<std::vector<DirEntry>>(value);
    benchmark::DoNotOptimize(entries.data());
  }
  report(state, text.size());
}
BENCHMARK(BM_ReadListingFromValue);

void BM_ParseListingIntoValue(benchmark::State& state) {
  const std::string text = tx::json::to_text(listing());
  for (auto _ : state) {
    auto value = tx::json::parse_value(text);
    benchmark::DoNotOptimize(&value);
  }
  report(state, text.size());
}
BENCHMARK(BM_ParseListingIntoValue);

}  // namespace

BENCHMARK_MAIN();
