/*
 * Fills the table of libgit2 function pointers at run time and initialises the library, once for
 * the process through load_once.
 */
#include "viewers/git_library.h"

#include <fmt/format.h>

#include "platform/library_loader.h"

namespace tx::viewers {
namespace {

// Debian 12's libgit2; the name the library's own build gives it.
constexpr char kGitLibraryName[] = "libgit2.so.1.5";

Result<void> load_debian_git(GitLibrary& library) { return load_git_library(library, kGitLibraryName); }

}  // namespace

Result<void> load_git_library(GitLibrary& library, const char* soname) {
  platform::LibraryLoader loader(soname);
// Prefixes each listed name, so repository_open is looked up as "git_repository_open".
#define TX_GIT_RESOLVE(name) loader.resolve("git_" #name, library.name);
  TX_GIT_FUNCTIONS(TX_GIT_RESOLVE)
#undef TX_GIT_RESOLVE
  if (!loader.keep()) {
    return fail_text(ErrorKind::Unsupported, fmt::format("Git inspection is not available: {}", loader.failure()));
  }
  // Called through the table just filled, hence after the loader's check. A successful init
  // returns a positive count, so only negative codes are failures.
  if (const int code = library.libgit2_init(); code < 0) {
    return fail_text(ErrorKind::Unsupported, fmt::format("Git inspection is not available: libgit2 set-up failed ({})", code));
  }
  return {};
}

Result<const GitLibrary*> git_library() { return platform::load_once<GitLibrary>(&load_debian_git); }

}  // namespace tx::viewers
