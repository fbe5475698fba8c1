/*
 * Loads libsmbclient into a table of function pointers and hands that table out behind one
 * process-wide timed lock. The lock travels inside the SmbLibraryUse a caller receives, so holding
 * the object is the same as owning the library.
 */
#include "remote/smb_library.h"

#include <cerrno>

#include "platform/library_loader.h"

namespace tx::remote {
namespace {

Result<void> load_smb(SmbLibrary& library) {
  platform::LibraryLoader loader("libsmbclient.so.0");
  loader.resolve("smbc_new_context", library.new_context)
      .resolve("smbc_init_context", library.init_context)
      .resolve("smbc_free_context", library.free_context)
      .resolve("smbc_setDebug", library.set_debug)
      .resolve("smbc_setTimeout", library.set_timeout)
      .resolve("smbc_setOptionUseKerberos", library.set_use_kerberos)
      .resolve("smbc_setOptionFallbackAfterKerberos", library.set_fallback_after_kerberos)
      .resolve("smbc_setOptionNoAutoAnonymousLogin", library.set_no_auto_anonymous_login)
      .resolve("smbc_setFunctionAuthDataWithContext", library.set_auth_function)
      .resolve("smbc_getFunctionOpendir", library.get_opendir)
      .resolve("smbc_getFunctionReaddir", library.get_readdir)
      .resolve("smbc_getFunctionClosedir", library.get_closedir);
  if (!loader.keep()) return fail_text(ErrorKind::Unsupported, loader.failure());
  return {};
}

// The one owner of the library in the process. Timed, so that a caller
// queued behind a server that answers slowly gives up by its own deadline.
std::timed_mutex& library_ownership() {
  static std::timed_mutex ownership;
  return ownership;
}

}  // namespace

Result<SmbLibraryUse> use_smb_library(std::chrono::milliseconds wait) {
  // Loading comes before the lock, so `wait` limits the queueing for the library and not the time
  // the load takes.
  const SmbLibrary* library = TX_TRY(platform::load_once(&load_smb));
  std::unique_lock ownership(library_ownership(), std::defer_lock);
  if (!ownership.try_lock_for(wait)) return fail_errno(ETIMEDOUT);
  // The lock moves into the result and is released when that is destroyed, which must happen on
  // this same thread: a timed_mutex may be unlocked only by the thread that locked it.
  return SmbLibraryUse(*library, std::move(ownership));
}

}  // namespace tx::remote
