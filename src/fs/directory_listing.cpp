/*
 * Lists one folder: names come from the kernel in large blocks, then each item's metadata is read,
 * on several threads when the folder is large, and the results are packed into a listing that is
 * sorted last. The listing keeps names, lowercase sort keys and link targets in shared stores, to
 * which its compact items point by offset or index. Sorting orders only a table of positions, and
 * both outputs, entry objects and JSON text, walk that table, so they need a sorted listing. An
 * item whose metadata cannot be read is left out, while a folder that cannot be opened is an
 * error.
 */
#include "fs/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <ctime>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "base/huge_pages.h"
#include "platform/usable_cores.h"
#include "json/utf8.h"
#include "json/writer.h"
#include "platform/cloud_placeholder.h"
#include "platform/file_attributes.h"
#include "platform/local_time_text.h"
#include "platform/lowercase_text.h"
#include "platform/os_error.h"
#include "platform/path_forms.h"
#include "platform/posix_metadata.h"

namespace tx::fs {
namespace {

struct AttributeLetter {
  std::uint32_t bit;
  char letter;
};

// The table's order is the order of the letters in the text, whatever the bits' values: read-only
// and hidden together give "RH".
constexpr std::array kAttributeLetters = {
    AttributeLetter{platform::kAttributeReadonly, 'R'},
    AttributeLetter{platform::kAttributeHidden, 'H'},
    AttributeLetter{platform::kAttributeSystem, 'S'},
    AttributeLetter{platform::kAttributeArchive, 'A'},
    AttributeLetter{platform::kAttributeReparsePoint, 'L'},
    AttributeLetter{platform::kAttributeOffline, 'O'},
    AttributeLetter{platform::kAttributeRecallOnOpen, 'i'},
    AttributeLetter{platform::kAttributePinned, 'P'},
    AttributeLetter{platform::kAttributeUnpinned, 'u'},
    AttributeLetter{platform::kAttributeRecallOnDataAccess, 'C'},
};

// A state's place here plus one is the code kept in a listed item, so both functions below depend
// on this order.
constexpr std::array<std::string_view, 4> kCloudStates = {"cloud-folder", "cloud", "pinned",
                                                          "local"};

constexpr std::int64_t kUnitsPerSecond = platform::kFileTimeUnitsPerSecond;
using platform::kUnixEpochFileTime;

// ENOTDIR comes up when a part before the last one is no folder, as in "a/b" with a plain file
// "a"; that path does not exist either.
bool is_not_found(int error) { return error == ENOENT || error == ENOTDIR; }

// "pinned" stands at index 2 and becomes 3. Code 0 means no state, and a text missing from the
// table falls back to it too.
std::uint8_t cloud_status_code(std::optional<std::string_view> state) {
  if (!state) return 0;
  const auto* found = std::find(kCloudStates.begin(), kCloudStates.end(), *state);
  return found == kCloudStates.end() ? 0 : static_cast<std::uint8_t>(1 + (found - kCloudStates.begin()));
}

std::optional<std::string_view> cloud_status_text(std::uint8_t code) {
  if (code == 0) return std::nullopt;
  // The code is not checked against the table, so it must come from cloud_status_code, which gives
  // 0 to 4.
  return kCloudStates[code - 1];
}


// Decimal digits of a non-negative 128-bit value.
void append_decimal(std::string& out, unsigned __int128 value) {
  // The largest 128-bit value has 39 digits. They are produced last digit first and copied out
  // backwards; the do loop makes zero come out as "0".
  char digits[40];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  while (count > 0) out.push_back(digits[--count]);
}

// Gives nanoseconds since 1970: 15 units after the epoch become "1500". For an earlier time it
// returns false and leaves the text untouched, which callers turn into an absent value.
bool append_modified_precise(std::string& out, std::int64_t file_time) {
  if (file_time < kUnixEpochFileTime) return false;
  // The 100 ns units since 1970, times 100: at most 63 bits times 100.
  const auto units = static_cast<unsigned __int128>(file_time - kUnixEpochFileTime);
  // In 64 bits this product would overflow for times after about the year 2554.
  append_decimal(out, units * 100);
  return true;
}

// The folder a relative link target is relative to: the link's own folder.
std::string resolve_link_target(std::string_view link_path, const std::string& target) {
  // For the link "/a/link" the target "b/c" becomes "/a/b/c", while an absolute target stands for
  // itself. A link path without a slash lies in the working folder, where the target already
  // counts from.
  if (target.starts_with('/')) return target;
  const std::size_t slash = link_path.rfind('/');
  if (slash == std::string_view::npos) return target;
  return std::string(link_path.substr(0, slash + 1)) + target;
}

// "/a/link//" becomes "/a/link"; the size test keeps the root "/" from becoming empty.
std::string without_trailing_separators(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

}  // namespace

bool is_ascii(std::string_view text) {
  // Plain char may be signed, in which case bytes from 0x80 up would be negative and pass the
  // comparison without the cast.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void append_lowercase_key(std::string& out, std::string_view name) {
  // ASCII names are lowered in place, without a call or a temporary string. One byte above ASCII
  // sends the whole name through the Unicode conversion.
  if (is_ascii(name)) {
    for (const char c : name) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  } else {
    out += platform::lowercase_text(name);
  }
}

// ---- letters, times, names ----

void append_attribute_letters(std::string& out, std::uint32_t attributes) {
  for (const AttributeLetter& entry : kAttributeLetters) {
    if ((attributes & entry.bit) != 0) out.push_back(entry.letter);
  }
}

std::string format_attribute_letters(std::uint32_t attributes) {
  std::string letters;
  append_attribute_letters(letters, attributes);
  return letters;
}

std::optional<std::string> format_modified_precise(std::int64_t file_time) {
  std::string text;
  if (!append_modified_precise(text, file_time)) return std::nullopt;
  return text;
}

void append_lossy_utf8(std::string& out, std::string_view bytes) {
  // The common case is copied in one piece; the scan below is only for names with bytes above
  // ASCII.
  if (is_ascii(bytes)) {
    out += bytes;
    return;
  }
  const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = at + bytes.size();
  while (at < end) {
    if (*at < 0x80) {
      out.push_back(static_cast<char>(*at++));
      continue;
    }
    const json::detail::Utf8Sequence sequence = json::detail::scan_utf8_sequence(at, end);
    if (sequence.valid) {
      out.append(reinterpret_cast<const char*>(at), sequence.length);
    } else {
      // A malformed sequence is replaced by a single U+FFFD. Different file names can therefore
      // read the same afterwards, which is why system calls get the raw name and not this text.
      json::detail::append_utf8(out, U'\uFFFD');
    }
    // Malformed input moves on by the scanner's length as well, so the loop relies on that length
    // not being 0.
    at += sequence.length;
  }
}

// ---- the system calls ----

// ---- one item ----

std::optional<ItemFacts> read_item_facts(const ItemFileSystem& fs, int dir_fd, const char* name,
                                         std::string_view final_name,
                                         const platform::PlaceholderSource* cloud,
                                         const std::string& cloud_path) {
  struct statx own {};
  // Looks at the item itself and not through a link. An item that is gone since the folder was
  // read ends here, and the caller drops it.
  if (fs.stat_at(dir_fd, name, /*follow_links=*/false, own) != 0) return std::nullopt;

  ItemFacts facts;
  facts.attributes = posix_attribute_bits(own.stx_mode, final_name);
  facts.is_symlink = S_ISLNK(own.stx_mode);
  if (facts.is_symlink) {
    struct statx followed {};
    // A link counts as a folder when its target is one. A dangling link fails this second look and
    // stays a non-folder, but is still listed.
    facts.is_dir = fs.stat_at(dir_fd, name, /*follow_links=*/true, followed) == 0 &&
                   S_ISDIR(followed.stx_mode);
    std::string stored;
    // An unreadable target leaves the field empty without losing the item.
    if (fs.read_link_at(dir_fd, name, stored) == 0) {
      facts.symlink_target.emplace();
      append_lossy_utf8(*facts.symlink_target, stored);
    }
  } else {
    facts.is_dir = S_ISDIR(own.stx_mode);
  }
  // For a link this is the length of its target text, 3 for "b/c". The shown size below is 0 for
  // folders and for links to folders; a link to a file keeps its own size, not that of the file.
  facts.own_size = own.stx_size;
  facts.size = facts.is_dir ? 0 : own.stx_size;
  facts.modified_seconds = own.stx_mtime.tv_sec;
  facts.modified_nanoseconds = own.stx_mtime.tv_nsec;
  if (cloud != nullptr) {
    if (const auto marks = cloud->marks_of_path(cloud_path)) {
      // Cloud marks add to the attributes but may not bring in the folder bit, since the metadata
      // above has decided the kind.
      facts.attributes |= marks->attributes & ~platform::kAttributeDirectory;
      facts.cloud_status = platform::classify_placeholder(*marks);
    }
  }
  return facts;
}

// Turns raw facts into the texts shown to callers. The precise time is absent for items dated
// before 1970, and the link's own size is not passed on.
DirectoryEntry make_directory_entry(std::string name, ItemFacts facts) {
  DirectoryEntry entry;
  entry.name = std::move(name);
  entry.is_dir = facts.is_dir;
  entry.size = facts.size;
  entry.modified = format_modified_local(facts.modified_seconds);
  entry.modified_precise = format_modified_precise(
      file_time_from_unix(facts.modified_seconds, facts.modified_nanoseconds));
  entry.attributes = format_attribute_letters(facts.attributes);
  entry.is_symlink = facts.is_symlink;
  entry.symlink_target = std::move(facts.symlink_target);
  if (facts.cloud_status) entry.cloud_status = std::string(*facts.cloud_status);
  return entry;
}

// ---- the folder ----

class DirectoryCollector {
 public:
  // Two forms of the path are kept: the caller's, used in error messages, and the working one,
  // used for system calls. The file system and the caller's path are only referred to, so both
  // must outlive the collector.
  DirectoryCollector(const ItemFileSystem& fs, std::string_view path, std::string working)
      : fs_(fs), path_(path), working_(std::move(working)),
        cloud_(platform::active_placeholder_source()) {}

  // The folder is opened once and stays open until all items are read, since their metadata is
  // looked up relative to it. The listing is moved out at the end, so a collector serves one run.
  Result<DirectoryListing> run(std::optional<std::uint64_t> limit) {
    TX_TRY(check_folder());
    platform::FileHandle folder = TX_TRY(open_folder());
    read_items(folder, limit);
    listing_.sort();
    return std::move(listing_);
  }

 private:
  Result<void> check_folder() {
    // The kernel would read a path cut at its first NUL, which names another item.
    if (working_.find('\0') != std::string::npos)
      return platform::fail_os("Failed to inspect directory", EINVAL, std::string(path_));
    struct statx info {};
    if (const int error = fs_.stat_at(AT_FDCWD, working_.c_str(), /*follow_links=*/true, info)) {
      if (is_not_found(error)) {
        // A missing path gets this fixed text, while other failures below carry the general
        // inspection message.
        return fail(Error::from_errno(error, std::string(path_))
                        .with_fixed_text(fmt::format("Path does not exist: {}", path_)));
      }
      return platform::fail_os("Failed to inspect directory", error, std::string(path_));
    }
    if (!S_ISDIR(info.stx_mode))
      return fail_text(ErrorKind::Invalid, fmt::format("Path is not a directory: {}", path_));
    return {};
  }

  // A folder that is itself a link and refuses listing is listed through
  // the link's stored target; a relative target counts from the link's folder.
  Result<platform::FileHandle> open_folder() {
    platform::FileHandle folder;
    const int error = fs_.open_directory(AT_FDCWD, working_.c_str(), folder);
    if (error == 0) return folder;
    const auto failed = [this](int code) {
      return platform::fail_os("Failed to read directory", code, std::string(path_));
    };
    // Only a refusal is worth a second try through the link; other errors would not change.
    if (error != EACCES && error != EPERM) return failed(error);
    // With a final slash the kernel would follow the link, and the look below would see the folder
    // behind it instead of the link.
    const std::string link = without_trailing_separators(working_);
    struct statx own {};
    std::string target;
    if (fs_.stat_at(AT_FDCWD, link.c_str(), /*follow_links=*/false, own) != 0 ||
        !S_ISLNK(own.stx_mode) || fs_.read_link_at(AT_FDCWD, link.c_str(), target) != 0) {
      // Not a link, or one that cannot be read: the first refusal is reported.
      return failed(error);
    }
    const std::string resolved = resolve_link_target(link, target);
    // When the target fails too, its error is the one reported, still under the path the caller
    // gave.
    if (const int retry = fs_.open_directory(AT_FDCWD, resolved.c_str(), folder)) return failed(retry);
    return folder;
  }

  void read_items(const platform::FileHandle& folder, std::optional<std::uint64_t> limit) {
    // One item more than the limit is taken: a limit of 100 reads up to 101, so a longer result
    // shows that the folder holds more. The largest limit is treated as none, because adding 1
    // would wrap it to 0. The cap counts in the kernel's order, before sorting, so a limited
    // listing is not the alphabetical beginning of the folder.
    const std::uint64_t cap = !limit || *limit == std::numeric_limits<std::uint64_t>::max()
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : *limit + 1;
    folder_prefix_ = working_;
    if (!folder_prefix_.ends_with('/')) folder_prefix_.push_back('/');
    reserve_for(folder, cap);

    constexpr std::size_t kBufferSize = 64 * 1024;
    const auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
    std::uint64_t counted = 0;
    while (counted < cap) {
      // Returns many records at once; 0 marks the end. After an error the names gathered so far
      // are still listed.
      const ssize_t filled = ::getdents64(folder.get(), buffer.get(), kBufferSize);
      // A failing step ends the enumeration: the kernel keeps no position after it.
      if (filled <= 0) break;
      for (ssize_t at = 0; at < filled && counted < cap;) {
        const auto* record = reinterpret_cast<const struct dirent64*>(buffer.get() + at);
        // Moves on before the name is examined, so that skipping "." or ".." below cannot leave
        // the loop on the same record.
        at += record->d_reclen;
        const std::string_view name(record->d_name);
        if (name == "." || name == "..") continue;
        // Counted after the two special names are skipped, so they use up none of the limit.
        ++counted;
        // Kept with their NUL: the system calls take them as they stand.
        listed_.push_back(static_cast<std::uint32_t>(raw_names_.size()));
        raw_names_.append(name).push_back('\0');
      }
    }
    // Starts only once all names are in: the readers hold views into raw_names_, which must not
    // move any more.
    read_all_facts(folder.get());
    // Done by one thread and in the listed order, since the items share growing stores and the
    // stable sort falls back on this order for equal keys.
    for (std::size_t index = 0; index < listed_.size(); ++index) {
      if (facts_[index]) add_item(raw_name(index), *facts_[index]);
    }
  }

  std::string_view raw_name(std::size_t index) const {
    const char* name = raw_names_.data() + listed_[index];
    return std::string_view(name, std::strlen(name));
  }

  // The metadata reads are nearly all of a large listing's time and wait on
  // the kernel, not on each other: a large folder's items are read in
  // stretches on the cores this process may use, each stretch into its own
  // places, so the listing is the same as one thread's.
  void read_all_facts(int folder_fd) {
    // All places exist before a thread starts, and each index is written by one thread only, so no
    // lock is needed.
    facts_.resize(listed_.size());
    const auto read_stretch = [&](std::size_t begin, std::size_t end) {
      std::string cloud_path;
      for (std::size_t index = begin; index < end; ++index) {
        const std::string_view name = raw_name(index);
        if (cloud_ != nullptr) {
          cloud_path.assign(folder_prefix_);
          cloud_path.append(name);
        }
        // The name serves as a C string because its NUL lies right behind it in raw_names_.
        facts_[index] = read_item_facts(fs_, folder_fd, name.data(), name, cloud_, cloud_path);
      }
    };
    const std::size_t stretches = fact_readers(listed_.size());
    // Rounded up so that no item is left over: 25000 items in 3 stretches give 8334 each, and the
    // last one holds 8332.
    const std::size_t each = (listed_.size() + stretches - 1) / stretches;
    // An exception leaving a thread would end the program, so each helper parks its own here.
    // Declared outside the block because the helpers write to it until they are joined.
    std::vector<std::exception_ptr> failures(stretches);
    {
      // The end of this block joins all helpers, also when this thread's own stretch throws; only
      // then may facts_ and failures be read.
      std::vector<std::jthread> helpers;
      helpers.reserve(stretches - 1);
      for (std::size_t part = 1; part < stretches; ++part) {
        const std::size_t begin = std::min(listed_.size(), part * each);
        const std::size_t end = std::min(listed_.size(), begin + each);
        // The bounds and the part number are copied, since these loop variables are gone while the
        // helper still runs.
        const auto guarded = [&, begin, end, part] {
          try {
            read_stretch(begin, end);
          } catch (...) {
            failures[part] = std::current_exception();
          }
        };
        try {
          helpers.emplace_back(guarded);
        } catch (const std::system_error&) {
          guarded();  // no thread to be had: this one reads it
        }
      }
      // This thread takes the first stretch itself, so a small folder is read without starting a
      // thread.
      read_stretch(0, std::min(listed_.size(), each));
    }
    // When several helpers failed, the one with the lowest part number is reported.
    for (const std::exception_ptr& failure : failures) {
      if (failure) std::rethrow_exception(failure);
    }
  }

  // Below a few thousand items a thread costs more than it saves.
  static std::size_t fact_readers(std::size_t items) {
    // A second reader joins at 16384 items: 16383 / 8192 is still 1. On 8 cores, 40000 items give
    // 4 readers.
    constexpr std::size_t kItemsPerReader = 8192;
    constexpr std::size_t kMostReaders = 4;
    const std::size_t cores = platform::usable_cores();
    // The lower bound of 1 also keeps the division into stretches from dividing by zero for a
    // small folder.
    return std::clamp(std::min(cores, items / kItemsPerReader), std::size_t{1}, kMostReaders);
  }

  // Growing by doubling copies every item and touches fresh pages each
  // time, which is most of the cost of a large listing besides the reads.
  // The folder's own size is a generous guess of its item count on every
  // common file system (ext4 and xfs count bytes of entries, tmpfs 20 per
  // item, btrfs twice the name bytes), and memory reserved but never
  // touched costs nothing.
  void reserve_for(const platform::FileHandle& folder, std::uint64_t cap) {
    struct stat info {};
    // This is only a forecast: without a usable size nothing is reserved and the stores grow as
    // needed.
    if (::fstat(folder.get(), &info) != 0 || info.st_size <= 0) return;
    constexpr std::uint64_t kMostReserved = 4'000'000;
    const auto bytes = static_cast<std::uint64_t>(info.st_size);
    // A folder of 4096 bytes gives 528 items, and room for 8192 bytes of names, the smaller of
    // 4096 * 2 and 528 * 64. A small limit keeps the reservation small through the cap.
    const std::uint64_t items = std::min({bytes / 8 + 16, cap, kMostReserved});
    listing_.items_.reserve(items);
    listed_.reserve(items);
    facts_.reserve(items);
    raw_names_.reserve(std::min(bytes * 2, items * 64));
    listing_.names_.reserve(std::min(bytes * 2, items * 64));
    listing_.keys_.reserve(std::min(bytes * 2, items * 64));
    auto& held = listing_.items_;
    // Follows the reservations because it concerns the blocks they made; a store that outgrows its
    // block moves to memory not covered here. The capacity counts items and is turned into bytes.
    ask_for_huge_pages(reinterpret_cast<char*>(held.data()), held.capacity() * sizeof(held[0]));
    ask_for_huge_pages(listing_.names_.data(), listing_.names_.capacity());
    ask_for_huge_pages(listing_.keys_.data(), listing_.keys_.capacity());
  }

  // Packs one item into the listing's shared stores. Places are noted as offsets and not as
  // pointers, since the stores may move while they grow.
  void add_item(std::string_view name, ItemFacts& facts) {
    DirectoryListing::Item item;
    item.name_offset = static_cast<std::uint32_t>(listing_.names_.size());
    append_lossy_utf8(listing_.names_, name);
    item.name_length = static_cast<std::uint32_t>(listing_.names_.size() - item.name_offset);
    item.key_offset = static_cast<std::uint32_t>(listing_.keys_.size());
    // The key is made from the cleaned name just appended, so sorting goes by the text that is
    // shown. The view into names_ holds because only keys_ grows here.
    append_lowercase_key(listing_.keys_,
                         std::string_view(listing_.names_).substr(item.name_offset, item.name_length));
    item.key_length = static_cast<std::uint32_t>(listing_.keys_.size() - item.key_offset);
    item.modified_seconds = facts.modified_seconds;
    item.modified_nanoseconds = facts.modified_nanoseconds;
    item.attributes = facts.attributes;
    item.size = facts.size;
    item.is_dir = facts.is_dir;
    item.is_symlink = facts.is_symlink;
    item.cloud_status = cloud_status_code(facts.cloud_status);
    if (facts.symlink_target) {
      // An index into the targets; the outputs take a negative one as no target.
      item.symlink_target = static_cast<std::int32_t>(listing_.targets_.size());
      listing_.targets_.push_back(std::move(*facts.symlink_target));
    }
    listing_.items_.push_back(item);
  }

  // Used by several reader threads at once, so its calls must allow that; the same goes for the
  // cloud source below.
  const ItemFileSystem& fs_;
  std::string_view path_;
  std::string working_;
  // Null when there is no source, in which case no item paths are put together.
  const platform::PlaceholderSource* cloud_;
  std::string folder_prefix_;  // the listed folder's path with a final "/"
  std::string raw_names_;      // the names as listed, each ended by a NUL
  // Offsets have 32 bits, so the names of one folder must stay below 4 GiB in total.
  std::vector<std::uint32_t> listed_;  // where each listed name starts in `raw_names_`
  std::vector<std::optional<ItemFacts>> facts_;  // one for each listed name
  DirectoryListing listing_;
};

// Fills the table of positions and leaves the items where they are. The files "b" and "A" and the
// folder "z", listed in this order, give 2, 1, 0: the folder first, then "A" before "b" by
// lowercase key.
void DirectoryListing::sort() {
  order_.resize(items_.size());
  for (std::uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
  std::stable_sort(order_.begin(), order_.end(), [this](std::uint32_t a, std::uint32_t b) {
    const Item& left = items_[a];
    const Item& right = items_[b];
    // Links to folders stand among the folders, as is_dir was settled through the link.
    if (left.is_dir != right.is_dir) return left.is_dir;
    // "README" and "readme" have equal keys and keep the order in which the kernel listed them.
    return key_of(left) < key_of(right);
  });
}

// Unpacks each item into facts again so that the formatting stays in make_directory_entry. The
// JSON writer forms its texts separately, so a change to a field has to be made in both.
std::vector<DirectoryEntry> DirectoryListing::to_entries() const {
  std::vector<DirectoryEntry> entries;
  entries.reserve(order_.size());
  for (const std::uint32_t position : order_) {
    const Item& item = items_[position];
    ItemFacts facts;
    facts.is_dir = item.is_dir;
    facts.is_symlink = item.is_symlink;
    facts.size = item.size;
    facts.modified_seconds = item.modified_seconds;
    facts.modified_nanoseconds = item.modified_nanoseconds;
    facts.attributes = item.attributes;
    if (item.symlink_target >= 0) facts.symlink_target = targets_[item.symlink_target];
    facts.cloud_status = cloud_status_text(item.cloud_status);
    entries.push_back(make_directory_entry(std::string(name_of(item)), std::move(facts)));
  }
  return entries;
}

// The keys and punctuation are fixed, so they are appended as they stand;
// only the texts that come from the file system go through the escaping
// writer (a writer outside any container adds no separators of its own).
void DirectoryListing::write_json(std::string& out) const {
  // About 200 bytes per entry; one reservation saves the regrowth copies.
  out.reserve(out.size() + 2 + order_.size() * 224 + names_.size());
  // Only the free tail is named, as the text already in the output is in use.
  ask_for_huge_pages(out.data() + out.size(), out.capacity() - out.size());
  json::Writer texts(out);
  platform::LocalTimeFormatter local_time;
  const auto append_number = [&out](std::uint64_t value) {
    // A 64-bit number has at most 20 digits, so the conversion cannot run out of room.
    char digits[24];
    out.append(digits, std::to_chars(std::begin(digits), std::end(digits), value).ptr);
  };
  out.push_back('[');
  // Sorted order visits the items and their names at random places; asking
  // for them a few entries ahead hides most of the cache misses.
  constexpr std::size_t kPrefetchDistance = 8;
  for (std::size_t index = 0; index < order_.size(); ++index) {
    if (index + kPrefetchDistance < order_.size()) {
      const Item& ahead = items_[order_[index + kPrefetchDistance]];
      __builtin_prefetch(&ahead);
      // The name is fetched at half the distance because finding its offset reads the item, which
      // was itself asked for four entries earlier. The bounds test above covers this nearer index
      // too.
      __builtin_prefetch(names_.data() + items_[order_[index + kPrefetchDistance / 2]].name_offset);
    }
    const Item& item = items_[order_[index]];
    out.append(index == 0 ? R"({"name":)" : R"(,{"name":)");
    texts.string(name_of(item));
    out.append(item.is_dir ? R"(,"is_dir":true,"size":)" : R"(,"is_dir":false,"size":)");
    append_number(item.size);
    out.append(R"(,"modified":")");
    local_time.append(out, item.modified_seconds);
    out.append(R"(","modified_precise":)");
    const std::int64_t file_time = file_time_from_unix(item.modified_seconds, item.modified_nanoseconds);
    // Tested before the quote is written: the append adds nothing for times before 1970, and these
    // must become null and not an empty text.
    if (file_time >= kUnixEpochFileTime) {
      out.push_back('"');
      append_modified_precise(out, file_time);
      out.push_back('"');
    } else {
      out.append("null");
    }
    out.append(R"(,"attributes":")");
    append_attribute_letters(out, item.attributes);
    out.append(item.is_symlink ? R"(","is_symlink":true,"symlink_target":)"
                               : R"(","is_symlink":false,"symlink_target":)");
    if (item.symlink_target >= 0) {
      texts.string(targets_[item.symlink_target]);
    } else {
      out.append("null");
    }
    out.append(R"(,"cloud_status":)");
    if (const auto state = cloud_status_text(item.cloud_status)) {
      out.push_back('"');
      out.append(*state);
      out.push_back('"');
    } else {
      out.append("null");
    }
    out.push_back('}');
  }
  out.push_back(']');
}

Result<DirectoryListing> collect_directory_listing(std::string_view path,
                                                   std::optional<std::uint64_t> limit,
                                                   const ItemFileSystem& fs) {
  // The collector lives until the end of this statement, which is enough because run moves the
  // finished listing out.
  return DirectoryCollector(fs, path, platform::to_extended_length_path(path)).run(limit);
}

Result<std::vector<DirectoryEntry>> list_directory_entries(std::string_view path,
                                                           std::optional<std::uint64_t> limit,
                                                           const ItemFileSystem& fs) {
  const DirectoryListing listing = TX_TRY(collect_directory_listing(path, limit, fs));
  return listing.to_entries();
}

Result<std::string> list_directory_json(std::string_view path, std::optional<std::uint64_t> limit,
                                        const ItemFileSystem& fs) {
  // A failure returns here, before any JSON exists; an empty folder gives "[]".
  const DirectoryListing listing = TX_TRY(collect_directory_listing(path, limit, fs));
  std::string json;
  listing.write_json(json);
  return json;
}

}  // namespace tx::fs
