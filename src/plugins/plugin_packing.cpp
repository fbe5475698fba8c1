/*
 * Builds a package in stages: a folder walk reads the accepted files into memory, a staged ZIP
 * writer deflates that set into a temporary archive, and an atomic replace gives the archive its
 * final name. pack_plugin runs the stages and picks the name. The walk shares one file set and one
 * byte total across its recursion, so the limits hold for the package as a whole. Since the
 * archive is built from the bytes in memory, an official release packs the same bytes that were
 * checked after the walk.
 */
#include "plugins/plugin_packing.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "archive/member_source.h"
#include "archive/staged_zip_writer.h"
#include "config/replace_file.h"
#include "json/json.h"
#include "json/utf8.h"
#include "platform/file_handle.h"
#include "platform/secure_random.h"
#include "plugins/installed_plugins.h"
#include "plugins/plugin_manifest.h"
#include "plugins/plugin_validation.h"

namespace tx::plugins {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLinksForbidden = "Package links/reparse points are forbidden";
constexpr std::string_view kSourceChanged = "Package source changed during export";
constexpr std::string_view kOverLimit = "Package exceeds extracted-size/entry limit";

std::unexpected<Error> packing_refusal(std::string_view text) { return fail_text(ErrorKind::Invalid, std::string(text)); }

// The bytes of one collected file, handed to the writer as it asks.
class CollectedFileSource final : public archive::MemberSource {
 public:
  // Keeps a view, not a copy, so the bytes must outlive the source. In write_package_file they
  // belong to the caller's file set, which stays in place until after finish().
  explicit CollectedFileSource(std::string_view bytes) : bytes_(bytes) {}
  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    // With 10 bytes and a buffer of 4, successive calls return 4, 4, 2 and then 0.
    const std::size_t count = std::min(into.size(), bytes_.size() - position_);
    std::memcpy(into.data(), bytes_.data() + position_, count);
    position_ += count;
    return count;
  }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
};

// Reads the file whole, at most `cap` bytes. It is opened without following
// a link and without waiting on a FIFO, and must still be the regular file
// of `listed` size that the listing saw.
Result<std::string> read_collected_file(const fs::path& path, std::uint64_t listed, std::uint64_t cap) {
  const platform::FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    // O_NOFOLLOW makes open fail with ELOOP when the last component is a link. The listing saw a
    // regular file under this name, so a link here means that it was swapped since.
    if (errno == ELOOP) return packing_refusal(kSourceChanged);
    return fail_errno(errno);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail_errno(errno);
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != listed) return packing_refusal(kSourceChanged);
  // Asks for one byte more than listed so that growth shows. For a listed size of 100 the buffer
  // holds 101: reading 101 bytes means the file grew, 99 that it was cut short, and both are
  // refused. The walk's cap is at least listed + 1, because it has already held the total to the
  // limit.
  std::string bytes(static_cast<std::size_t>(std::min(listed + 1, cap)), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(file.get(), bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail_errno(errno);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  if (done != listed) return packing_refusal(kSourceChanged);
  return bytes;
}

// A random name keeps exports that run at the same time in one folder apart.
std::string fresh_temporary_name() { return fmt::format(".txx-{}.tmp", platform::secure_random_hex(16)); }

// fsync acts on the file, whichever descriptor wrote it, so reopening it read-only after the
// writer has finished is enough. The result of close() is passed on so that its error counts too.
Result<void> sync_file(const fs::path& path) {
  platform::FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid() || ::fsync(file.get()) != 0) return fail_errno(errno);
  return file.close();
}

// write_plugin_package, telling the caller whether the temporary file is
// this run's to delete: a name that already existed belongs to someone else.
Result<void> write_package_file(const fs::path& temporary, const PackageFileSet& files, bool official,
                                const fs::path& output, bool& created) {
  created = false;
  archive::NewEntrySettings settings;
  settings.method = ZIP_CM_DEFLATE;
  settings.level = 6;
  settings.large_files = false;
  settings.duplicate_name_text = false;
  settings.create_new = true;
  auto writer = archive::StagedZipWriter::create(temporary.string(), {}, {}, settings);
  if (!writer) return fail(std::move(writer.error()));
  created = true;
  // One moment for every entry; the writer turns it into MS-DOS fields
  // from UTC.
  const std::time_t now = std::time(nullptr);
  for (const auto& [name, bytes] : files) {
    TX_TRY(writer->add_file(name, std::make_unique<CollectedFileSource>(bytes), bytes.size(), now));
  }
  TX_TRY(writer->finish());
  // The flush comes before the replace, so a crash can't leave the output name on data that had
  // not reached the disk. The official check reads the finished temporary file, and an archive
  // that fails it never takes the output name.
  TX_TRY(sync_file(temporary));
  if (official) TX_TRY(verify_official_archive(temporary));
  return config::replace_file_atomically(temporary, output);
}

}  // namespace

Result<struct ::stat> read_package_item_metadata(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fail_errno(errno);
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return packing_refusal(kLinksForbidden);
  return info;
}

// Recursion enters media and media/screenshots alone. An ordinary export passes over other folders
// silently, while an official one refuses them. A failure can leave `files` and `total` partly
// filled, so the caller must drop both.
Result<void> walk_package_folder(const fs::path& root, const std::string& prefix, bool official, PackageFileSet& files,
                                 std::uint64_t& total) {
  const fs::path folder = prefix.empty() ? root : root / prefix;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
  if (!listing) return fail_errno(errno);
  while (true) {
    // readdir returns null at the end and on an error alike; errno tells them apart only if it was
    // cleared before the call.
    errno = 0;
    const dirent* item = ::readdir(listing.get());
    if (item == nullptr) {
      if (errno != 0) return fail_errno(errno);
      break;
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    if (!json::is_valid_utf8(name)) return packing_refusal("Non-UTF8 package entry");
    const std::string rel = prefix.empty() ? std::string(name) : fmt::format("{}/{}", prefix, name);
    // Development notes live in "dev" at the top and never go out.
    if (rel == "dev") continue;
    const fs::path path = folder / name;
    // Runs before the folder and ".txx" cases, so a link or device fails the export even under a
    // name that would be skipped below.
    const struct stat info = TX_TRY(read_package_item_metadata(path));
    if (S_ISDIR(info.st_mode)) {
      if (rel == "media" || rel == "media/screenshots") {
        TX_TRY(walk_package_folder(root, rel, official, files, total));
      } else if (official) {
        return packing_refusal(fmt::format("Unlisted package directory: {}", rel));
      }
      continue;
    }
    if (rel.ends_with(".txx")) {
      if (official) return packing_refusal(fmt::format("Unlisted package file: {}", rel));
      continue;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const std::uint64_t before = total;
    // Compares by subtraction, since adding first could wrap round to a small total.
    if (size > std::numeric_limits<std::uint64_t>::max() - total) return packing_refusal("Package size overflow");
    total += size;
    // Both limits are inclusive: exactly 67,108,864 bytes and 2048 files pass. The total is tested
    // before the read, so a file that would break the limit is not loaded.
    if (total > kPackageByteLimit || files.size() >= kPackageFileLimit) return packing_refusal(kOverLimit);
    std::string bytes = TX_TRY(read_collected_file(path, size, kPackageByteLimit + 1 - before));
    files.emplace(rel, std::move(bytes));
  }
  return {};
}

Result<PackageFileSet> collect_package_files(const fs::path& plugin_folder, bool official) {
  // pack_plugin's stat follows links; this lstat refuses a plugin folder that is itself a link.
  const struct stat info = TX_TRY(read_package_item_metadata(plugin_folder));
  if (!S_ISDIR(info.st_mode)) return packing_refusal("Plugin directory missing");
  PackageFileSet files;
  std::uint64_t total = 0;
  TX_TRY(walk_package_folder(plugin_folder, {}, official, files, total));
  if (official) TX_TRY(validate_official_files(files));
  return files;
}

Result<void> write_plugin_package(const fs::path& temporary, const PackageFileSet& files, bool official,
                                  const fs::path& output) {
  bool created = false;
  return write_package_file(temporary, files, official, output, created);
}

Result<std::string> pack_plugin(const fs::path& plugins_folder, std::string_view window, std::string_view id,
                                bool official) {
  if (official && window != "main") return packing_refusal("Store export requires the main window");
  // Must come before the id becomes part of a path.
  TX_TRY(validate_plugin_id(id));
  const fs::path plugin_folder = plugins_folder / id;
  struct stat followed {};
  if (::stat(plugin_folder.c_str(), &followed) != 0)
    return packing_refusal(fmt::format("Plugin directory not found: {}", plugin_folder.string()));
  const fs::path output_folder = plugins_folder / kPackedFolderName;
  if (::stat(output_folder.c_str(), &followed) != 0) {
    std::error_code created;
    fs::create_directories(output_folder, created);
    if (created) return fail_errno(created.value());
  }
  // The stat above accepts a link to a folder. This check refuses it, so the package isn't written
  // to wherever a link points.
  const struct stat output_info = TX_TRY(read_package_item_metadata(output_folder));
  if (!S_ISDIR(output_info.st_mode)) return packing_refusal("Package output must be an ordinary directory");

  const PackageFileSet files = TX_TRY(collect_package_files(plugin_folder, official));
  std::string name = fmt::format("{}.txx", id);
  if (official) {
    PluginManifest manifest;
    try {
      // Parsed from the collected bytes rather than read from disk again, so the version in the
      // file name belongs to what is packed. Id "notes" with version "1.2.0" gives
      // "notes-1.2.0-store.txx"; an ordinary export gives "notes.txx".
      manifest = parse_plugin_manifest(files.at("plugin.json"));
    } catch (const json::Error& error) {
      return packing_refusal(error.what());
    }
    if (manifest.id != id) return packing_refusal("Export folder/manifest identity mismatch");
    name = fmt::format("{}-{}-store.txx", id, manifest.version);
  }
  const fs::path output = output_folder / name;
  const fs::path temporary = output_folder / fresh_temporary_name();
  bool created = false;
  if (auto written = write_package_file(temporary, files, official, output, created); !written) {
    if (created) ::unlink(temporary.c_str());
    return fail(std::move(written.error()));
  }
  // realpath needs an existing file, so this waits for the replace. Given a null buffer it
  // allocates the result, hence the free. A failure here leaves the new package in place.
  const std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(output.c_str(), nullptr), std::free);
  if (!canonical) return fail_errno(errno);
  return json::decode_utf8_lossy(canonical.get());
}

}  // namespace tx::plugins
