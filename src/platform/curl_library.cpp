/*
 * Loads libcurl at run time and hands out one process-wide table of its functions. The first
 * successful call fills the table under a mutex, and later calls return the same pointer.
 */
#include "platform/curl_library.h"

#include <mutex>

#include "platform/library_loader.h"

namespace tx::platform {
namespace {

Result<void> load_curl(CurlLibrary& library) {
  LibraryLoader loader("libcurl.so.4");
  loader.resolve("curl_easy_init", library.easy_init)
      .resolve("curl_easy_cleanup", library.easy_cleanup)
      .resolve("curl_easy_reset", library.easy_reset)
      .resolve("curl_easy_setopt", library.easy_setopt)
      .resolve("curl_easy_getinfo", library.easy_getinfo)
      .resolve("curl_easy_perform", library.easy_perform)
      .resolve("curl_easy_strerror", library.easy_strerror)
      .resolve("curl_slist_append", library.slist_append)
      .resolve("curl_slist_free_all", library.slist_free_all);
  if (!loader.keep()) return fail_text(ErrorKind::Unsupported, loader.failure());
  return {};
}

}  // namespace

Result<const CurlLibrary*> curl_library() {
  static std::mutex mutex;
  static CurlLibrary library;
  static bool loaded = false;
  // Held during the load too, so threads racing for the first call wait for a filled table.
  std::lock_guard lock(mutex);
  if (!loaded) {
    // A failure returns here with loaded still false.
    TX_TRY(load_curl(library));
    loaded = true;
  }
  return &library;
}

}  // namespace tx::platform
