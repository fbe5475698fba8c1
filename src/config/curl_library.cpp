/*
 * Fills one static table with the six libcurl entry points; once a load has succeeded the table is
 * not written again, so its address can be handed out.
 */
#include "config/curl_library.h"

#include <mutex>

#include "platform/library_loader.h"

namespace tx::config {
namespace {

bool load_curl(CurlLibrary& library) {
  platform::LibraryLoader loader("libcurl.so.4");
  loader.resolve("curl_easy_init", library.easy_init)
      .resolve("curl_easy_cleanup", library.easy_cleanup)
      .resolve("curl_easy_setopt", library.easy_setopt)
      .resolve("curl_easy_getinfo", library.easy_getinfo)
      .resolve("curl_easy_perform", library.easy_perform)
      .resolve("curl_easy_strerror", library.easy_strerror);
  return loader.keep();
}

}  // namespace

const CurlLibrary* curl_library() {
  static std::mutex mutex;
  static CurlLibrary library;
  static bool loaded = false;
  // Held across the load itself, so two first callers cannot fill the table at once.
  std::lock_guard lock(mutex);
  if (!loaded) loaded = load_curl(library);
  return loaded ? &library : nullptr;
}

}  // namespace tx::config
