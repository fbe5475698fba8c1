// libsmbclient, loaded the first time the network is browsed: it pulls in
// most of the SMB stack (Kerberos, LDAP, tdb, talloc), which no other
// command needs.
//
// The library is not safe from two threads at once, even with one context
// each: its settings, name caches and talloc stack frames are process-wide,
// and two calls interleaving free each other's memory. So the library has
// one owner at a time: every call, from creating a context to freeing it,
// runs while the caller holds an SmbLibraryUse, and nothing the library
// hands out (contexts, folders, entries) outlives that use.
#pragma once

#include <libsmbclient.h>

#include <chrono>
#include <mutex>

#include "base/error.h"

namespace tx::remote {

struct SmbLibrary {
  decltype(&smbc_new_context) new_context;
  decltype(&smbc_init_context) init_context;
  decltype(&smbc_free_context) free_context;
  decltype(&smbc_setDebug) set_debug;
  decltype(&smbc_setTimeout) set_timeout;
  decltype(&smbc_setOptionUseKerberos) set_use_kerberos;
  decltype(&smbc_setOptionFallbackAfterKerberos) set_fallback_after_kerberos;
  decltype(&smbc_setOptionNoAutoAnonymousLogin) set_no_auto_anonymous_login;
  decltype(&smbc_setFunctionAuthDataWithContext) set_auth_function;
  decltype(&smbc_getFunctionOpendir) get_opendir;
  decltype(&smbc_getFunctionReaddir) get_readdir;
  decltype(&smbc_getFunctionClosedir) get_closedir;
};

// The library, owned by this caller alone while the object lives. Keep
// every context and every pointer the library returns inside its lifetime
// (declared after it, so they are gone before it ends).
class SmbLibraryUse {
 public:
  const SmbLibrary* operator->() const { return library_; }

 private:
  friend Result<SmbLibraryUse> use_smb_library(std::chrono::milliseconds wait);
  SmbLibraryUse(const SmbLibrary& library, std::unique_lock<std::timed_mutex> ownership)
      : library_(&library), ownership_(std::move(ownership)) {}

  const SmbLibrary* library_;
  std::unique_lock<std::timed_mutex> ownership_;
};

// Waits at most `wait` for the other callers' use to end: past it, fails
// with ETIMEDOUT, so that a listing held up by a slow server ends like one
// that met the slow server itself. Fails with the loader's text when the
// library cannot be loaded (tried again on the next call).
Result<SmbLibraryUse> use_smb_library(std::chrono::milliseconds wait);

}  // namespace tx::remote
