/*
 * Fills one process-wide table of libarchive functions on first demand. A single mutex covers the
 * loading, the flag that marks it done and the text of the last failure, so threads that ask
 * together load once.
 */
#include "archive/libarchive_library.h"

#include <mutex>

#include "platform/library_loader.h"

namespace tx::archive {
namespace {

std::mutex& load_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& last_failure() {
  static std::string text;
  return text;
}

bool load(LibarchiveLibrary& library) {
  platform::LibraryLoader loader("libarchive.so.13");
  // The symbols are looked up by name, so each must be paired with the member of the matching
  // signature.
  loader.resolve("archive_read_new", library.read_new)
      .resolve("archive_read_support_format_7zip", library.read_support_format_7zip)
      .resolve("archive_read_support_format_rar", library.read_support_format_rar)
      .resolve("archive_read_support_format_rar5", library.read_support_format_rar5)
      .resolve("archive_read_open_fd", library.read_open_fd)
      .resolve("archive_read_next_header", library.read_next_header)
      .resolve("archive_read_data", library.read_data)
      .resolve("archive_read_data_skip", library.read_data_skip)
      .resolve("archive_read_free", library.read_free)
      .resolve("archive_error_string", library.error_string)
      .resolve("archive_entry_pathname", library.entry_pathname)
      .resolve("archive_entry_pathname_utf8", library.entry_pathname_utf8)
      .resolve("archive_entry_filetype", library.entry_filetype)
      .resolve("archive_entry_hardlink", library.entry_hardlink)
      .resolve("archive_entry_size", library.entry_size)
      .resolve("archive_entry_size_is_set", library.entry_size_is_set);
  if (loader.keep()) return true;
  last_failure() = loader.failure();
  return false;
}

}  // namespace

const LibarchiveLibrary* libarchive_library() {
  static LibarchiveLibrary library;
  static bool loaded = false;
  // After a successful load the table is not written again, so callers may use the returned
  // pointer without the lock for the life of the process.
  std::lock_guard lock(load_mutex());
  if (!loaded) loaded = load(library);
  return loaded ? &library : nullptr;
}

std::string libarchive_load_failure() {
  // Returned as a copy made under the lock, since another thread's failed retry may replace the
  // text.
  std::lock_guard lock(load_mutex());
  return last_failure();
}

}  // namespace tx::archive
