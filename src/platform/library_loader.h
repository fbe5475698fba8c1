// Libraries opened the first time they are needed instead of at every start
// of every process. A loaded library stays until the process ends: handles
// made from it may live in any thread, and unloading a library with
// thread-local state is not safe.
#pragma once

#include <mutex>
#include <string>

#include "base/error.h"

namespace tx::platform {

// Opens one library and fills a table of its functions:
//   LibraryLoader loader("libexample.so.1");
//   loader.resolve("example_open", table.open).resolve("example_close", table.close);
//   if (!loader.keep()) report(loader.failure());
class LibraryLoader {
 public:
  explicit LibraryLoader(const char* soname);
  // Closes the library unless keep() kept it.
  ~LibraryLoader();
  LibraryLoader(const LibraryLoader&) = delete;
  LibraryLoader& operator=(const LibraryLoader&) = delete;

  // Points `out` at the library's function `name`; a missing one fails keep().
  template <class Fn>
  LibraryLoader& resolve(const char* name, Fn& out) {
    out = reinterpret_cast<Fn>(find(name));
    return *this;
  }

  // True when the library opened and every function resolved: it then stays
  // loaded. Otherwise failure() says why (the first thing that failed).
  bool keep();
  const std::string& failure() const { return failure_; }

 private:
  void* find(const char* name);

  void* handle_ = nullptr;
  std::string failure_;
};

// The function table of a library loaded on first use: `load` fills it (and
// runs any one-time set-up the library needs, under the same lock). A failure
// is answered and the load tried again on the next call. Safe from any
// thread; one table per type.
template <class Table>
Result<const Table*> load_once(Result<void> (*load)(Table&)) {
  static std::mutex mutex;
  static Table table;
  static bool loaded = false;
  std::lock_guard lock(mutex);
  if (!loaded) {
    TX_TRY(load(table));
    loaded = true;
  }
  return &table;
}

}  // namespace tx::platform
