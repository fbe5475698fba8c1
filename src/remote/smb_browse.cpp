#include "remote/smb_browse.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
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
  const SmbLibraryUse* library;
  void operator()(SMBCCTX* context) const { (*library)->free_context(context, 1); }
};
using Context = std::unique_ptr<SMBCCTX, ContextFree>;

}  // namespace

std::string smb_url_component(std::string_view name) { return platform::percent_encode_unreserved(name); }

Result<std::vector<SmbEntry>> list_smb_location(const std::string& url, int timeout_ms) {
  // The library reads a limit of 0 as none at all.
  if (timeout_ms <= 0) return fail_errno(ETIMEDOUT);
  const auto asked_at = std::chrono::steady_clock::now();
  const SmbLibraryUse library = TX_TRY(use_smb_library(std::chrono::milliseconds(timeout_ms)));
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked_at);
  const int exchange_ms = std::max(1, timeout_ms - static_cast<int>(waited.count()));

  // Declared after the library's use, so it is freed while still owned.
  Context context(library->new_context(), ContextFree{&library});
  if (!context) return fail_errno(errno != 0 ? errno : ENOMEM);
  library->set_debug(context.get(), 0);
  library->set_timeout(context.get(), exchange_ms);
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
