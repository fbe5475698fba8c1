#include "remote/smb_browse.h"

#include <cerrno>
#include <memory>

#include "platform/percent_encoding.h"
#include "remote/smb_library.h"

namespace tx::remote {
namespace {

// No user name and no password: the library then uses a Kerberos ticket
// when the user has one and falls back to an anonymous session.
void no_credentials(SMBCCTX*, const char*, const char*, char*, int, char*, int, char*, int) {}

SmbEntryKind kind_of(unsigned int smbc_type) {
  switch (smbc_type) {
    case SMBC_WORKGROUP: return SmbEntryKind::Workgroup;
    case SMBC_SERVER: return SmbEntryKind::Server;
    case SMBC_FILE_SHARE: return SmbEntryKind::FileShare;
    case SMBC_PRINTER_SHARE: return SmbEntryKind::PrinterShare;
    case SMBC_COMMS_SHARE: return SmbEntryKind::CommsShare;
    case SMBC_IPC_SHARE: return SmbEntryKind::IpcShare;
    case SMBC_DIR: return SmbEntryKind::Folder;
    case SMBC_FILE: return SmbEntryKind::File;
    case SMBC_LINK: return SmbEntryKind::Link;
    default: return SmbEntryKind::Other;
  }
}

struct ContextFree {
  const SmbLibrary* library;
  void operator()(SMBCCTX* context) const { library->free_context(context, 1); }
};
using Context = std::unique_ptr<SMBCCTX, ContextFree>;

}  // namespace

std::string smb_url_component(std::string_view name) { return platform::percent_encode_unreserved(name); }

Result<std::vector<SmbEntry>> list_smb_location(const std::string& url, int timeout_ms) {
  const SmbLibrary* library = TX_TRY(smb_library());
  Context context(library->new_context(), ContextFree{library});
  if (!context) return fail_errno(errno != 0 ? errno : ENOMEM);
  library->set_debug(context.get(), 0);
  library->set_timeout(context.get(), timeout_ms);
  library->set_use_kerberos(context.get(), 1);
  library->set_fallback_after_kerberos(context.get(), 1);
  library->set_no_auto_anonymous_login(context.get(), 0);
  library->set_auth_function(context.get(), &no_credentials);
  if (library->init_context(context.get()) == nullptr) {
    // The library frees nothing on a failed start; the guard does.
    return fail_errno(errno != 0 ? errno : EINVAL);
  }

  errno = 0;
  SMBCFILE* folder = library->get_opendir(context.get())(context.get(), url.c_str());
  if (folder == nullptr) return fail_errno(errno != 0 ? errno : EIO);
  std::vector<SmbEntry> entries;
  while (const smbc_dirent* entry = library->get_readdir(context.get())(context.get(), folder)) {
    entries.push_back({entry->name, entry->comment != nullptr ? entry->comment : "",
                       kind_of(entry->smbc_type)});
  }
  library->get_closedir(context.get())(context.get(), folder);
  return entries;
}

}  // namespace tx::remote
