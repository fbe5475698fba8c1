// libsmbclient, loaded the first time the network is browsed: it pulls in
// most of the SMB stack (Kerberos, LDAP, tdb, talloc), which no other
// command needs.
#pragma once

#include <libsmbclient.h>

#include <string>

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

// The loaded library, or the loader's text when it cannot be loaded (tried
// again on the next call). Safe from any thread.
Result<const SmbLibrary*> smb_library();

}  // namespace tx::remote
