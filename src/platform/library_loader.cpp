/*
 * Wraps dlopen and dlsym, keeping the first error text and closing the handle on destruction
 * unless keep() has cleared it.
 */
#include "platform/library_loader.h"

#include <dlfcn.h>

namespace tx::platform {

LibraryLoader::LibraryLoader(const char* soname)
    : handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) {
    const char* why = dlerror();
    failure_ = why != nullptr ? why : std::string(soname) + " cannot be loaded";
  }
}

LibraryLoader::~LibraryLoader() {
  if (handle_ != nullptr) dlclose(handle_);
}

void* LibraryLoader::find(const char* name) {
  if (handle_ == nullptr) return nullptr;
  void* symbol = dlsym(handle_, name);
  // Without a handle the line above returns early, so dlopen's message is what failure() reports.
  if (symbol == nullptr && failure_.empty()) failure_ = std::string("missing symbol ") + name;
  return symbol;
}

bool LibraryLoader::keep() {
  if (handle_ == nullptr || !failure_.empty()) return false;
  handle_ = nullptr;
  return true;
}

}  // namespace tx::platform
