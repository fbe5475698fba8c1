// One listing of the SMB network: the workgroups, a workgroup's servers or a
// server's shares, as libsmbclient's browse gives them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tx::remote {

enum class SmbEntryKind {
  Workgroup,
  Server,
  FileShare,
  PrinterShare,
  CommsShare,
  IpcShare,
  Folder,
  File,
  Link,
  Other,
};

struct SmbEntry {
  std::string name;
  std::string comment;
  SmbEntryKind kind = SmbEntryKind::Other;
};

// A name as one part of an "smb://" address: every byte but letters, digits
// and "-._~" percent-encoded, so that a name never adds a user, a port or a
// path to the address.
std::string smb_url_component(std::string_view name);

// Lists "smb://", "smb://WORKGROUP" or "smb://SERVER" (a share's folders
// too). Signs in with the user's Kerberos ticket when there is one, else
// anonymously; settings come from ~/.smb/smb.conf, then the system's.
// A failure is the system error the library reports (Error::from_errno),
// or the loader's text when libsmbclient cannot be loaded. Safe from any
// thread: the calls take turns with the library (smb_library.h). Waits at
// most `timeout_ms` for its turn (else ETIMEDOUT), then gives each server
// exchange what is left of it, the library's own time limit.
Result<std::vector<SmbEntry>> list_smb_location(const std::string& url, int timeout_ms = 20'000);

}  // namespace tx::remote
