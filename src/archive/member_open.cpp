/*
 * Opens one archive member in the desktop's program by unpacking it to a fresh folder first.
 * extract_member_chain scans each archive before extracting from it, so links, unsafe names and
 * collisions are refused before that archive writes a file. The finished tree is then checked,
 * marked with the origin attributes and handed to the launcher, in that order. Cancellation is
 * polled between steps, not during the check, the marking or the launch. A failure once the folder
 * exists deletes the folder, while success leaves it for the launched program to read.
 */
#include "archive/member_open.h"

#include <glib.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "archive/archive_job_reporting.h"
#include "archive/archive_location.h"
#include "archive/extraction_job.h"
#include "archive/libarchive_reader.h"
#include "archive/member_read.h"
#include "archive/zip_reader.h"
#include "operations/operation_events.h"
#include "operations/operation_registry.h"
#include "platform/private_temp.h"

namespace tx::archive {

namespace stdfs = std::filesystem;

namespace {

// Each attribute is handled separately: an archive that has only one of them still passes that one
// on.
constexpr std::array<const char*, 2> kOriginAttributes = {"user.xdg.origin.url", "user.xdg.referrer.url"};

// Loops over a directory iterator end on an error just as they do at the end of the tree, so they
// hand their code to this afterwards to tell the two apart.
Result<void> os_result(const std::error_code& code, const stdfs::path& path) {
  if (code) return fail(Error::from_errno(code.value(), path.string()));
  return {};
}

// Two 64-bit draws, each padded to 16 digits, so the name has 32 digits even when a draw starts
// with zeros. The engine is per thread and needs no lock.
std::string random_hex_128() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  const std::uint64_t high = engine();
  const std::uint64_t low = engine();
  return fmt::format("{:016x}{:016x}", high, low);
}

// C0 and C1 controls and DEL, read from the UTF-8 form (C1 is C2 80 to C2 9F).
bool has_control_character(std::string_view text) {
  // Bytes 80 to 9F also occur inside ordinary characters, so they count as C1 only right after C2:
  // "À" (C3 80) passes, while U+0085 (C2 85) is refused.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

// Changes A to Z alone, so the result doesn't depend on the locale and the bytes of multi-byte
// characters stay as they are.
std::string ascii_lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The kind an entry list is read as: the extension of the file's name.
ArchiveKind listing_kind(const std::string& archive) {
  // "a.tar.RAR" gives "rar". A name without a dot, or with any extension not named below, is read
  // as Zip.
  const std::string name = stdfs::path(archive).filename().string();
  const std::size_t dot = name.rfind('.');
  const std::string extension = dot == std::string::npos ? std::string() : ascii_lowered(name.substr(dot + 1));
  if (extension == "rar") return ArchiveKind::Rar;
  if (extension == "7z") return ArchiveKind::SevenZip;
  return ArchiveKind::Zip;
}

// Reads the entry list without extracting anything. Every entry is judged, including those the
// extraction mask will leave out, so one link or unsafe name refuses the whole archive. `seen` is
// new for each archive: equal names at different nesting levels don't collide.
Result<void> scan_entries(const std::string& archive) {
  std::set<std::string> seen;
  const ArchiveKind kind = listing_kind(archive);
  if (kind != ArchiveKind::Zip) {
    auto stream = TX_TRY(StreamArchive::open(archive, kind));
    for (;;) {
      auto entry = TX_TRY(stream.next());
      if (!entry) return {};
      TX_TRY(check_open_entry(entry->name, entry->is_dir, entry->is_link, seen));
    }
  }
  auto zip = TX_TRY(ZipArchive::open(archive));
  for (std::uint64_t index = 0; index < zip.entry_count(); ++index) {
    const auto info = TX_TRY(zip.entry_info(index));
    // The folder flag comes from the name's ending here. A backslash counts too, because
    // normalize_open_entry_path treats it as a slash.
    const bool folder = info.name.ends_with('/') || info.name.ends_with('\\');
    TX_TRY(check_open_entry(info.name, folder, zip.is_link(index), seen));
  }
  return {};
}

// The search resumes behind the inserted text, so a `to` that contains `from` can't loop: "a" to
// "aa" turns "a" into "aa" and stops. An empty `from` would match everywhere and is returned
// early.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Without a registry in the app there is nothing to ask, and the operation counts as running.
bool is_cancelled(core::App& app, const std::string& op_id) {
  auto* registry = app.states().find<operations::OperationRegistry>();
  return registry != nullptr && registry->is_operation_cancelled(op_id);
}

// The text must stay exactly kOperationCancelled: open_archive_member compares the error text with
// it to set user_cancelled.
Error cancelled() { return Error::with_text(ErrorKind::Cancelled, std::string(kOperationCancelled)); }

// Every folder below the open folder is a real folder and everything else a
// regular file: what the desktop opens never leads elsewhere.
Result<void> check_open_tree(const stdfs::path& open_folder) {
  // The walk below visits only what lies inside the folder, so the folder itself is checked first.
  TX_TRY(check_open_folder(open_folder));
  std::error_code code;
  for (stdfs::recursive_directory_iterator it(open_folder, code), end; !code && it != end; it.increment(code)) {
    const stdfs::path& path = it->path();
    // lstat describes the link itself; stat would describe its target and let the link pass as a
    // file or folder.
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) return fail(Error::from_errno(errno, path.string()));
    if (S_ISDIR(own.st_mode)) {
      TX_TRY(check_open_folder(path));
    } else if (S_ISLNK(own.st_mode)) {
      return fail_text(ErrorKind::Invalid, "Extracted archive entry is a reparse point");
    } else if (!S_ISREG(own.st_mode)) {
      return fail_text(ErrorKind::Invalid, "Extracted archive entry is not a regular file");
    }
  }
  // A failed step ends the loop early, and a tree that was walked only in part must not pass.
  return os_result(code, open_folder);
}

}  // namespace

// Backslashes become slashes and trailing slashes are dropped, so the folder entry "docs\" gives
// "docs". A doubled slash, as in "a//b", leaves an empty component and is refused.
Result<stdfs::path> normalize_open_entry_path(std::string_view name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.empty() || text.front() == '/') return fail_text(ErrorKind::Invalid, "Invalid archive entry path");
  std::string_view rest = text;
  while (rest.ends_with('/')) rest.remove_suffix(1);
  stdfs::path relative;
  std::size_t start = 0;
  // For "a/b" (size 3) the first component ends at 1 and start becomes 2; the second finds no
  // slash, ends at 3, and start 4 stops the loop.
  while (start <= rest.size()) {
    const std::size_t end = std::min(rest.find('/', start), rest.size());
    const std::string_view component = rest.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == "." || component == ".." || has_control_character(component))
      return fail_text(ErrorKind::Invalid, fmt::format("Unsafe archive entry: {}", text));
    relative /= component;
  }
  return relative;
}

// The name is checked before the link flag, so a link with an unsafe name gets the name's error.
// Folders aren't recorded, as an archive may list one repeatedly. Files are recorded in normalised
// form, so "a\b" and "a/b" collide.
Result<void> check_open_entry(std::string_view name, bool folder, bool link, std::set<std::string>& seen) {
  const stdfs::path relative = TX_TRY(normalize_open_entry_path(name));
  if (link) return fail_text(ErrorKind::Invalid, fmt::format("Archive links cannot be launched: {}", name));
  if (folder) return {};
  // Names compare exactly: the file system here tells letter cases apart.
  if (!seen.insert(relative.string()).second)
    return fail_text(ErrorKind::Invalid, fmt::format("Colliding archive entry: {}", name));
  return {};
}

Result<void> check_open_folder(const stdfs::path& path) {
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return fail(Error::from_errno(errno, path.string()));
  if (S_ISLNK(own.st_mode)) return fail_text(ErrorKind::Invalid, "Temporary directory is a reparse point");
  if (!S_ISDIR(own.st_mode)) return fail_text(ErrorKind::Invalid, "Invalid temporary directory");
  return {};
}

Result<stdfs::path> create_open_folder() {
  const stdfs::path base = TX_TRY(platform::private_temp_folder()) / kOpenFolderName;
  std::error_code code;
  stdfs::create_directories(base, code);
  TX_TRY(os_result(code, base));
  // The base is shared by all openings and may already exist. create_directories accepts a link to
  // a folder there, so the base is checked before anything is made in it.
  TX_TRY(check_open_folder(base));
  const stdfs::path folder = base / fmt::format("open-{}", random_hex_128());
  // mkdir fails when the name exists, where create_directories would accept it; this makes the
  // folder new. Mode 0700 keeps other users out.
  if (::mkdir(folder.c_str(), 0700) != 0) return fail(Error::from_errno(errno, folder.string()));
  return folder;
}

// The file extracted at one level is the archive opened at the next. For "a.zip::in.7z::x.txt",
// level-0 receives in.7z from a.zip, level-1 receives x.txt from in.7z, and that last path is the
// answer.
Result<stdfs::path> extract_member_chain(core::App& app, const OpenJobInput& input, const stdfs::path& open_folder) {
  const auto location = split_archive_location(input.path);
  if (!location) return fail_text(ErrorKind::Invalid, "Not an archive entry");
  if (location->archive.empty() || location->member.empty())
    return fail_text(ErrorKind::Invalid, "Not an archive file");
  std::vector<std::string> segments;
  for (std::size_t start = 0;;) {
    const std::size_t at = location->member.find(kArchiveSeparator, start);
    // An empty segment, as after a trailing separator, is kept here and refused by
    // normalize_open_entry_path in the loop below.
    segments.push_back(location->member.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + kArchiveSeparator.size();
  }
  if (segments.size() > kMaxMemberLevels) return fail_text(ErrorKind::Invalid, "Archive nesting exceeds 16 levels");

  std::string current = location->archive;
  for (std::size_t level = 0; level < segments.size(); ++level) {
    const std::string& segment = segments[level];
    const stdfs::path entry = TX_TRY(normalize_open_entry_path(segment));
    const stdfs::path level_folder = open_folder / fmt::format("level-{}", level);
    std::error_code code;
    stdfs::create_directories(level_folder, code);
    TX_TRY(os_result(code, level_folder));
    if (is_cancelled(app, input.op_id)) return fail(cancelled());
    TX_TRY(scan_entries(current));

    // Extracting everything applies to the last archive alone; on the way down only the next
    // nested archive is needed.
    const bool everything = input.extract_all && level + 1 == segments.size();
    // Completion reporting is off because this is one step of a longer operation, whose end
    // open_archive_member reports once. Paths are preserved so that the file is found below at
    // level_folder / entry.
    const ExtractionRequest request{
        .archive_path = current,
        .destination = level_folder,
        .op_id = input.op_id,
        .password = input.password,
        .masks = {everything ? std::string(kAllFilesMask) : exact_path_mask(segment)},
        .preserve_paths = true,
        .overwrite = false,
        .report_completion = false,
    };
    if (auto extracted = extract_archive_job(app, request); !extracted) {
      const Error& error = extracted.error();
      // Below the first level the error would name a temporary path the user never chose, so the
      // outer archive's path takes its place. The kind is kept.
      return fail(Error::with_text(error.kind(), replace_all(error.text(), current, location->archive)));
    }
    const stdfs::path file = level_folder / entry;
    // A successful extraction may still have produced no such file, for instance when the selected
    // entry is a folder.
    if (!stdfs::is_regular_file(file, code))
      return fail_text(ErrorKind::NotFound, "Selected archive file was not extracted");
    current = file.string();
  }
  return stdfs::path(current);
}

Result<void> copy_origin_marker(const stdfs::path& archive, const stdfs::path& open_folder) {
  for (const char* attribute : kOriginAttributes) {
    // A value longer than 4096 bytes fails with ERANGE; its size is then asked for and the value
    // read again. If either call fails, size stays negative and the check below judges that call's
    // errno.
    std::vector<char> value(4096);
    ssize_t size = ::getxattr(archive.c_str(), attribute, value.data(), value.size());
    if (size < 0 && errno == ERANGE) {
      const ssize_t needed = ::getxattr(archive.c_str(), attribute, nullptr, 0);
      if (needed >= 0) {
        value.resize(static_cast<std::size_t>(needed));
        size = ::getxattr(archive.c_str(), attribute, value.data(), value.size());
      }
    }
    if (size < 0) {
      if (errno == ENODATA || errno == ENOTSUP) continue;
      return fail(Error::from_errno(errno, archive.string()));
    }
    std::error_code code;
    for (stdfs::recursive_directory_iterator it(open_folder, code), end; !code && it != end; it.increment(code)) {
      // is_regular_file follows links, hence the separate link test.
      if (!it->is_regular_file(code) || it->is_symlink(code)) continue;
      if (::lsetxattr(it->path().c_str(), attribute, value.data(), static_cast<std::size_t>(size), 0) != 0) {
        // A file system without user attributes keeps no marker.
        if (errno == ENOTSUP) return {};
        return fail(Error::from_errno(errno, it->path().string()));
      }
    }
    TX_TRY(os_result(code, open_folder));
  }
  return {};
}

// The code depends on the launcher's error kind: 2 for not found, 5 for denied, 31 for the rest. A
// path that can't be made into a URI counts as not found, so it gives 2.
Result<void> launch_member(const stdfs::path& file, const DefaultAppLauncher& launcher) {
  if (!file.has_parent_path()) return fail_text(ErrorKind::Invalid, "Missing working directory");
  std::unique_ptr<gchar, decltype(&g_free)> uri(g_filename_to_uri(file.c_str(), nullptr, nullptr), &g_free);
  auto launched = uri ? launcher(uri.get()) : fail_text(ErrorKind::NotFound, "");
  if (launched) return {};
  const int code = launched.error().kind() == ErrorKind::NotFound ? 2
                   : launched.error().kind() == ErrorKind::Denied ? 5
                                                                  : 31;
  return fail_text(ErrorKind::Unsupported, fmt::format("Windows could not open archive file (error {})", code));
}

Result<void> open_archive_member(core::App& app, OpenJobInput input, const DefaultAppLauncher& launcher) {
  const stdfs::path open_folder = TX_TRY(create_open_folder());
  // TX_TRY returns from this lambda only, so every failure inside still reaches the cleanup and
  // the completion report below.
  auto opened = [&]() -> Result<void> {
    const stdfs::path file = TX_TRY(extract_member_chain(app, input, open_folder));
    // The last look at cancellation: a request arriving later doesn't stop the launch.
    if (is_cancelled(app, input.op_id)) return fail(cancelled());
    TX_TRY(check_open_tree(open_folder));
    TX_TRY(copy_origin_marker(split_archive_location(input.path)->archive, open_folder));
    return launch_member(file, launcher);
  }();
  std::optional<std::string> error;
  if (!opened) {
    error = opened.error().text();
    std::error_code ignored;
    // A failed cleanup is ignored so that the caller gets the error that ended the opening.
    stdfs::remove_all(open_folder, ignored);
  }
  operations::complete_operation(app, {.op_id = input.op_id,
                                       .operation = std::string(kUnpackKind),
                                       .success = opened.has_value(),
                                       .files_count = 0,
                                       .files_failed = 0,
                                       .partial_success = false,
                                       .error = error,
                                       .user_cancelled = error == kOperationCancelled});
  return opened;
}

}  // namespace tx::archive
