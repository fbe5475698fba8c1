#include "config/curl_library.h"

#include <dlfcn.h>

#include <mutex>

namespace tx::config {
namespace {

template <class Fn>
bool resolve_curl_symbol(void* handle, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(dlsym(handle, name));
  return out != nullptr;
}

// The library stays loaded until the process ends: handles made from it may
// live in any thread, and unloading TLS libraries is not safe.
bool load_curl(CurlLibrary& library) {
  void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return false;
  if (resolve_curl_symbol(handle, "curl_easy_init", library.easy_init) &&
      resolve_curl_symbol(handle, "curl_easy_cleanup", library.easy_cleanup) &&
      resolve_curl_symbol(handle, "curl_easy_setopt", library.easy_setopt) &&
      resolve_curl_symbol(handle, "curl_easy_getinfo", library.easy_getinfo) &&
      resolve_curl_symbol(handle, "curl_easy_perform", library.easy_perform) &&
      resolve_curl_symbol(handle, "curl_easy_strerror", library.easy_strerror)) {
    return true;
  }
  dlclose(handle);
  return false;
}

}  // namespace

const CurlLibrary* curl_library() {
  static std::mutex mutex;
  static CurlLibrary library;
  static bool loaded = false;
  std::lock_guard lock(mutex);
  if (!loaded) loaded = load_curl(library);
  return loaded ? &library : nullptr;
}

}  // namespace tx::config
