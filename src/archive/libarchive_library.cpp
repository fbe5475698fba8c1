#include "archive/libarchive_library.h"

#include <dlfcn.h>

#include <mutex>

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

template <class Fn>
bool resolve(void* handle, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(dlsym(handle, name));
  if (out == nullptr) last_failure() = std::string("missing symbol ") + name;
  return out != nullptr;
}

// The library stays loaded until the process ends: readers made from it may
// live in any thread.
bool load(LibarchiveLibrary& library) {
  void* handle = dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    last_failure() = why ? why : "libarchive.so.13 cannot be loaded";
    return false;
  }
  if (resolve(handle, "archive_read_new", library.read_new) &&
      resolve(handle, "archive_read_support_format_7zip", library.read_support_format_7zip) &&
      resolve(handle, "archive_read_support_format_rar", library.read_support_format_rar) &&
      resolve(handle, "archive_read_support_format_rar5", library.read_support_format_rar5) &&
      resolve(handle, "archive_read_open_fd", library.read_open_fd) &&
      resolve(handle, "archive_read_next_header", library.read_next_header) &&
      resolve(handle, "archive_read_data", library.read_data) &&
      resolve(handle, "archive_read_data_skip", library.read_data_skip) &&
      resolve(handle, "archive_read_free", library.read_free) &&
      resolve(handle, "archive_error_string", library.error_string) &&
      resolve(handle, "archive_entry_pathname", library.entry_pathname) &&
      resolve(handle, "archive_entry_pathname_utf8", library.entry_pathname_utf8) &&
      resolve(handle, "archive_entry_filetype", library.entry_filetype) &&
      resolve(handle, "archive_entry_hardlink", library.entry_hardlink) &&
      resolve(handle, "archive_entry_size", library.entry_size) &&
      resolve(handle, "archive_entry_size_is_set", library.entry_size_is_set)) {
    return true;
  }
  dlclose(handle);
  return false;
}

}  // namespace

const LibarchiveLibrary* libarchive_library() {
  static LibarchiveLibrary library;
  static bool loaded = false;
  std::lock_guard lock(load_mutex());
  if (!loaded) loaded = load(library);
  return loaded ? &library : nullptr;
}

std::string libarchive_load_failure() {
  std::lock_guard lock(load_mutex());
  return last_failure();
}

}  // namespace tx::archive
