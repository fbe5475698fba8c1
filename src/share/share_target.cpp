#include "share/share_target.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <system_error>
#include <thread>

#include "json/utf8.h"
#include "platform/cloud_placeholder.h"
#include "platform/lowercase_text.h"
#include "platform/usable_cores.h"
#include "share/share_response.h"

namespace tx::share {

namespace {

enum class EntryKind : std::uint8_t { Missing, Folder, File, Refused };

struct EntryFacts {
  EntryKind kind = EntryKind::Missing;
  std::uint64_t size = 0;
};

// What the share may serve: a plain folder or a plain file, not a link, not
// the root of another mount and not a cloud placeholder.
EntryFacts inspect_entry(int folder, const char* name, const std::string& full_path) {
  struct statx facts {};
  if (::statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_SIZE, &facts) != 0)
    return {};
  const bool mount_root = (facts.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                          (facts.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  const bool folder_type = S_ISDIR(facts.stx_mode);
  if (mount_root || (!folder_type && !S_ISREG(facts.stx_mode))) return {EntryKind::Refused, 0};
  if (const platform::PlaceholderSource* placeholders = platform::active_placeholder_source()) {
    if (placeholders->marks_of_path(full_path)) return {EntryKind::Refused, 0};
  }
  return {folder_type ? EntryKind::Folder : EntryKind::File, folder_type ? 0 : facts.stx_size};
}

// openat2 beneath the folder without links or mount crossings; where the
// kernel lacks it, openat refusing a final link (the type was checked
// without following just before).
int open_beneath(int folder, const std::string& name, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_XDEV;
  const long fd = ::syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  return ::openat(folder, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
}

// The entry the segments name below a folder resource, reached by one
// lookup when the way there holds only plain folders of the same mount and
// the entry is a plain file or folder: the type is read without following a
// final link, and the open refuses any link or mount crossing on the way.
// None whenever anything is not so: the step-by-step walk then finds which
// refusal applies.
struct OpenedInOneStep {
  platform::FileHandle handle;
  bool is_file = false;
};

std::optional<OpenedInOneStep> open_in_one_step(const SharedResource& resource, std::span<const std::string> segments) {
  if (segments.empty() || platform::active_placeholder_source() != nullptr) return std::nullopt;
  std::string relative;
  for (const std::string& segment : segments) {
    if (!relative.empty()) relative.push_back('/');
    relative.append(segment);
  }
  struct statx facts {};
  if (::statx(resource.handle.get(), relative.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &facts) != 0)
    return std::nullopt;
  if ((facts.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (facts.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
    return std::nullopt;
  const bool is_file = S_ISREG(facts.stx_mode);
  if (!is_file && !S_ISDIR(facts.stx_mode)) return std::nullopt;
  open_how how{};
  // Non-blocking and checked again on the descriptor: an entry swapped for
  // a pipe or a device since its type was read never holds the worker.
  how.flags = static_cast<std::uint64_t>(O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY |
                                         (is_file ? O_NONBLOCK : O_DIRECTORY));
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_XDEV;
  const long fd = ::syscall(SYS_openat2, resource.handle.get(), relative.c_str(), &how, sizeof how);
  if (fd < 0) return std::nullopt;
  OpenedInOneStep opened{platform::FileHandle(static_cast<int>(fd)), is_file};
  struct stat checked {};
  if (::fstat(opened.handle.get(), &checked) != 0 || (is_file ? !S_ISREG(checked.st_mode) : !S_ISDIR(checked.st_mode)))
    return std::nullopt;
  return opened;
}

platform::FileHandle duplicate_folder(int fd) {
  return platform::FileHandle(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::string join_relative(std::string_view root, std::span<const std::string> segments) {
  std::string path(root);
  for (const std::string& segment : segments) {
    if (!path.ends_with('/')) path.push_back('/');
    path.append(segment);
  }
  return path;
}

struct ListedEntry {
  ListingEntry entry;
  std::string sort_key;
};

// Types that are never listed, known from the directory entry alone.
bool never_listed(unsigned char type) {
  return type == DT_LNK || type == DT_FIFO || type == DT_CHR || type == DT_BLK || type == DT_SOCK;
}

// The metadata reads are nearly all of a large listing's time and wait on
// the kernel, not on each other: a large folder's are read in stretches on
// the cores this process may use, each into its own places, so the listing
// is the same as one thread's. Below a few thousand a thread costs more
// than it saves.
void read_facts_in_stretches(std::size_t count, const std::function<void(std::size_t)>& read_one) {
  constexpr std::size_t kItemsPerReader = 4096;
  constexpr std::size_t kMostReaders = 4;
  const std::size_t readers = std::clamp<std::size_t>(count / kItemsPerReader, 1, std::min<std::size_t>(kMostReaders, platform::usable_cores()));
  const std::size_t each = (count + readers - 1) / readers;
  const auto read_stretch = [&](std::size_t begin, std::size_t end) {
    for (std::size_t index = begin; index < end; ++index) read_one(index);
  };
  std::vector<std::jthread> helpers;
  helpers.reserve(readers - 1);
  for (std::size_t part = 1; part < readers; ++part) {
    const std::size_t begin = std::min(count, part * each);
    const std::size_t end = std::min(count, begin + each);
    try {
      helpers.emplace_back(read_stretch, begin, end);
    } catch (const std::system_error&) {
      read_stretch(begin, end);  // no thread to be had: this one reads it
    }
  }
  read_stretch(0, std::min(count, each));
}

std::string entry_href(std::string_view base_href, std::string_view name, bool is_dir) {
  const std::string encoded = share_percent_encode(name);
  std::string href;
  href.reserve(base_href.size() + encoded.size() + 1);
  href.append(base_href).append(encoded);
  if (is_dir) href.push_back('/');
  return href;
}

struct Candidate {
  std::string raw;
  std::string name;
  std::string full_path;  // only where a placeholder source needs it
  EntryFacts facts;
  unsigned char type = DT_UNKNOWN;
};

// The folder's entries that may be listed by name, type and restriction,
// their metadata still unread; or 404 unreadable, 507 too many.
std::variant<std::vector<Candidate>, ShareStatus> read_candidates(DIR* stream, const std::string& folder_path,
                                                                  std::span<const std::string> restricted) {
  const RestrictedKeys restricted_keys(restricted);
  const bool placeholders = platform::active_placeholder_source() != nullptr;
  const std::string folder_prefix = folder_path.ends_with('/') ? folder_path : folder_path + "/";
  std::vector<Candidate> candidates;
  std::size_t read = 0;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(stream);
    if (item == nullptr) {
      if (errno != 0) return ShareStatus{404};
      break;
    }
    const std::string_view raw(item->d_name);
    if (raw == "." || raw == "..") continue;
    if (++read > kMaxListedEntries) return ShareStatus{507};
    if (never_listed(item->d_type)) continue;
    std::string name = json::decode_utf8_lossy(raw);
    if (!is_valid_share_name(name)) continue;
    std::string full_path;
    if (!restricted_keys.empty() || placeholders) {
      full_path = folder_prefix + name;
      if (restricted_keys.covers(full_path)) continue;
    }
    candidates.push_back(Candidate{std::string(raw), std::move(name), std::move(full_path), {}, item->d_type});
  }
  return candidates;
}

using OwnedDir = std::unique_ptr<DIR, int (*)(DIR*)>;

// A directory stream over the descriptor, which it takes; none when it
// cannot be made (the descriptor closed either way).
OwnedDir open_stream(platform::FileHandle folder) {
  const int fd = folder.get();
  DIR* stream = ::fdopendir(folder.release());
  if (stream == nullptr && fd >= 0) ::close(fd);
  return OwnedDir(stream, ::closedir);
}

// The folder's entries as the listing shows them, or the status that ends
// the request (404 unreadable, 507 too many).
std::variant<std::vector<ListingEntry>, ShareStatus> list_folder(platform::FileHandle folder,
                                                                 const std::string& folder_path,
                                                                 std::span<const std::string> restricted,
                                                                 const std::string& base_href) {
  OwnedDir owned = open_stream(std::move(folder));
  if (!owned) return ShareStatus{404};
  DIR* stream = owned.get();
  auto read = read_candidates(stream, folder_path, restricted);
  if (auto* status = std::get_if<ShareStatus>(&read)) return *status;
  std::vector<Candidate>& candidates = std::get<std::vector<Candidate>>(read);
  const int folder_fd = ::dirfd(stream);
  read_facts_in_stretches(candidates.size(), [&](std::size_t index) {
    Candidate& candidate = candidates[index];
    candidate.facts = inspect_entry(folder_fd, candidate.raw.c_str(), candidate.full_path);
  });

  std::vector<ListedEntry> kept;
  kept.reserve(candidates.size());
  for (Candidate& candidate : candidates) {
    const EntryFacts facts = candidate.facts;
    if (facts.kind != EntryKind::Folder && facts.kind != EntryKind::File) continue;
    const bool is_dir = facts.kind == EntryKind::Folder;
    ListedEntry listed;
    listed.entry.href = entry_href(base_href, candidate.name, is_dir);
    listed.entry.size = facts.size;
    listed.entry.is_dir = is_dir;
    listed.sort_key = platform::lowercase_text(candidate.name);
    listed.entry.name = std::move(candidate.name);
    kept.push_back(std::move(listed));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const ListedEntry& a, const ListedEntry& b) {
    if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
    return a.sort_key < b.sort_key;
  });
  std::vector<ListingEntry> entries;
  entries.reserve(kept.size());
  for (ListedEntry& listed : kept) entries.push_back(std::move(listed.entry));
  return entries;
}

ShareListing top_level_listing(const ShareContext& share, std::span<const std::string> restricted) {
  ShareListing listing;
  listing.title = "Shared files";
  const std::string prefix = "/" + share.id + "/";
  for (std::size_t i = 0; i < share.resources.size(); ++i) {
    const SharedResource& resource = share.resources[i];
    if (is_restricted_path(resource.canonical_path, restricted)) continue;
    ListingEntry entry;
    entry.name = resource.display_name;
    entry.size = resource.size;
    entry.is_dir = resource.kind == ResourceKind::Folder;
    entry.href = prefix + std::to_string(i) + "/" +
                 (entry.is_dir ? std::string() : share_percent_encode(resource.display_name));
    listing.entries.push_back(std::move(entry));
  }
  return listing;
}

}  // namespace

std::optional<std::size_t> parse_share_index(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::variant<std::vector<FolderName>, ShareStatus> list_folder_names(const FolderToList& folder) {
  OwnedDir owned = open_stream(duplicate_folder(folder.folder.get()));
  if (!owned) return ShareStatus{404};
  auto read = read_candidates(owned.get(), folder.folder_path, folder.restricted);
  if (auto* status = std::get_if<ShareStatus>(&read)) return *status;
  std::vector<Candidate>& candidates = std::get<std::vector<Candidate>>(read);
  const int folder_fd = folder.folder.get();
  // A plain file's directory type is the kernel's word for it; the rest
  // (folders, which may be mount roots, and unknown types) is read now so
  // that the count leaves out what the listing leaves out.
  std::vector<std::size_t> to_inspect;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    if (candidates[index].type == DT_REG)
      candidates[index].facts.kind = EntryKind::File;
    else
      to_inspect.push_back(index);
  }
  read_facts_in_stretches(to_inspect.size(), [&](std::size_t index) {
    Candidate& candidate = candidates[to_inspect[index]];
    candidate.facts = inspect_entry(folder_fd, candidate.raw.c_str(), candidate.full_path);
  });
  std::vector<FolderName> names;
  names.reserve(candidates.size());
  for (Candidate& candidate : candidates) {
    if (candidate.facts.kind != EntryKind::Folder && candidate.facts.kind != EntryKind::File) continue;
    FolderName name;
    name.sort_key = platform::lowercase_text(candidate.name);
    name.is_dir = candidate.facts.kind == EntryKind::Folder;
    name.raw = std::move(candidate.raw);
    name.name = std::move(candidate.name);
    names.push_back(std::move(name));
  }
  std::stable_sort(names.begin(), names.end(), [](const FolderName& a, const FolderName& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.sort_key < b.sort_key;
  });
  return names;
}

std::optional<ListingEntry> inspect_folder_name(const FolderToList& folder, const FolderName& name) {
  std::string full_path;
  if (platform::active_placeholder_source() != nullptr)
    full_path = (folder.folder_path.ends_with('/') ? folder.folder_path : folder.folder_path + "/") + name.name;
  const EntryFacts facts = inspect_entry(folder.folder.get(), name.raw.c_str(), full_path);
  if (facts.kind != (name.is_dir ? EntryKind::Folder : EntryKind::File)) return std::nullopt;
  return ListingEntry{name.name, entry_href(folder.base_href, name.name, name.is_dir), facts.size, name.is_dir};
}

ShareTarget list_share_folder(FolderToList folder) {
  auto entries = list_folder(std::move(folder.folder), folder.folder_path, folder.restricted, folder.base_href);
  if (auto* status = std::get_if<ShareStatus>(&entries)) return *status;
  ShareListing listing;
  listing.entries = std::move(std::get<std::vector<ListingEntry>>(entries));
  listing.title = std::move(folder.title);
  listing.back = std::move(folder.back);
  return listing;
}

ShareTarget resolve_share_target(const ShareContext& share, std::span<const std::string> segments) {
  OpenedTarget opened = open_share_target(share, segments);
  if (auto* folder = std::get_if<FolderToList>(&opened)) return list_share_folder(std::move(*folder));
  if (auto* file = std::get_if<ShareFile>(&opened)) return std::move(*file);
  if (auto* listing = std::get_if<ShareListing>(&opened)) return std::move(*listing);
  return std::get<ShareStatus>(opened);
}

OpenedTarget open_share_target(const ShareContext& share, std::span<const std::string> segments) {
  auto request_list = request_restrictions(share);
  if (!request_list) return ShareStatus{403};
  std::vector<std::string> restricted = std::move(*request_list);
  if (segments.empty() && !share.folder_contents) return top_level_listing(share, restricted);

  const std::string prefix = "/" + share.id + "/";
  std::size_t index = 0;
  std::string base_href = prefix;
  if (!share.folder_contents) {
    const auto parsed = parse_share_index(segments.front());
    if (!parsed || *parsed >= share.resources.size()) return ShareStatus{404};
    index = *parsed;
    segments = segments.subspan(1);
    base_href += std::to_string(index) + "/";
  }
  const SharedResource& resource = share.resources[index];
  if (is_restricted_path(join_relative(resource.canonical_path, segments), restricted)) return ShareStatus{403};

  if (resource.kind == ResourceKind::File) {
    if (segments.size() > 1 || (segments.size() == 1 && segments.front() != resource.display_name))
      return ShareStatus{404};
    if (const int status = verify_final_path(resource.handle.get(), resource.canonical_path, restricted))
      return ShareStatus{status};
    auto fresh = reopen_shared_handle(resource);
    if (!fresh) return ShareStatus{404};
    return ShareFile{resource.display_name, std::move(*fresh)};
  }

  std::optional<OpenedInOneStep> direct = open_in_one_step(resource, segments);
  platform::FileHandle listed;
  std::string current_path = join_relative(resource.canonical_path, segments);
  if (direct && direct->is_file) {
    if (const int status = verify_final_path(direct->handle.get(), resource.canonical_path, restricted))
      return ShareStatus{status};
    return ShareFile{segments.back(), std::move(direct->handle)};
  }
  if (direct) {
    listed = std::move(direct->handle);
  } else {
    platform::FileHandle current = duplicate_folder(resource.handle.get());
    if (!current.valid()) return ShareStatus{404};
    current_path = resource.canonical_path;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const std::string& segment = segments[i];
      current_path = current_path.ends_with('/') ? current_path + segment : current_path + "/" + segment;
      const EntryFacts facts = inspect_entry(current.get(), segment.c_str(), current_path);
      if (facts.kind == EntryKind::Missing) return ShareStatus{404};
      if (facts.kind == EntryKind::Refused) return ShareStatus{403};
      if (facts.kind == EntryKind::File) {
        if (i + 1 != segments.size()) return ShareStatus{404};
        // Non-blocking, so that a file swapped for a pipe meanwhile cannot
        // hold the worker; the type is checked again on the descriptor.
        platform::FileHandle file(open_beneath(current.get(), segment, O_RDONLY | O_NOCTTY | O_NONBLOCK));
        struct stat opened {};
        if (!file.valid() || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return ShareStatus{403};
        if (const int status = verify_final_path(file.get(), resource.canonical_path, restricted))
          return ShareStatus{status};
        return ShareFile{segment, std::move(file)};
      }
      platform::FileHandle next(open_beneath(current.get(), segment, O_RDONLY | O_DIRECTORY));
      if (!next.valid()) return ShareStatus{403};
      current = std::move(next);
    }
    listed = duplicate_folder(current.get());
    if (!listed.valid()) return ShareStatus{403};
  }
  if (const int status = verify_final_path(listed.get(), resource.canonical_path, restricted))
    return ShareStatus{status};
  for (const std::string& segment : segments) base_href += share_percent_encode(segment) + "/";

  FolderToList folder;
  folder.folder = std::move(listed);
  folder.folder_path = std::move(current_path);
  folder.restricted = std::move(restricted);
  folder.title = segments.empty() ? resource.display_name : segments.back();
  if (!segments.empty()) {
    const std::string without_slash = base_href.substr(0, base_href.size() - 1);
    folder.back = without_slash.substr(0, without_slash.rfind('/')) + "/";
  } else if (!share.folder_contents) {
    folder.back = prefix;
  }
  folder.base_href = std::move(base_href);
  return folder;
}

}  // namespace tx::share
