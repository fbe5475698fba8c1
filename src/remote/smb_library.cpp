#include "remote/smb_library.h"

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
  // Contexts are used from several threads at once, one context per call;
  // the library sets up its own thread support (it exports no set-up call).
  if (!loader.keep()) return fail_text(ErrorKind::Unsupported, loader.failure());
  return {};
}

}  // namespace

Result<const SmbLibrary*> smb_library() { return platform::load_once(&load_smb); }

}  // namespace tx::remote
