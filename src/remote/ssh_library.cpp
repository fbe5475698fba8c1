/*
 * Fills the table of libssh2 functions and initialises libssh2 before the table reaches a caller.
 * Unlike the SMB library it is handed out as a plain pointer without a lock, so several callers
 * may use it at once; each session made through it must still be used by one thread at a time.
 */
#include "remote/ssh_library.h"

#include "platform/library_loader.h"

namespace tx::remote {
namespace {

Result<void> load_ssh(SshLibrary& library) {
  platform::LibraryLoader loader("libssh2.so.1");
  loader.resolve("libssh2_init", library.init)
      .resolve("libssh2_session_init_ex", library.session_init)
      .resolve("libssh2_session_free", library.session_free)
      .resolve("libssh2_session_set_blocking", library.set_blocking)
      .resolve("libssh2_session_set_timeout", library.set_timeout)
      .resolve("libssh2_session_handshake", library.handshake)
      .resolve("libssh2_session_hostkey", library.hostkey)
      .resolve("libssh2_session_last_error", library.last_error)
      .resolve("libssh2_userauth_password_ex", library.userauth_password)
      .resolve("libssh2_sftp_init", library.sftp_init)
      .resolve("libssh2_sftp_shutdown", library.sftp_shutdown)
      .resolve("libssh2_sftp_last_error", library.sftp_last_error)
      .resolve("libssh2_sftp_open_ex", library.sftp_open)
      .resolve("libssh2_sftp_close_handle", library.sftp_close)
      .resolve("libssh2_sftp_read", library.sftp_read)
      .resolve("libssh2_sftp_write", library.sftp_write)
      .resolve("libssh2_sftp_readdir_ex", library.sftp_readdir)
      .resolve("libssh2_sftp_fstat_ex", library.sftp_fstat)
      .resolve("libssh2_sftp_stat_ex", library.sftp_stat)
      .resolve("libssh2_sftp_unlink_ex", library.sftp_unlink)
      .resolve("libssh2_sftp_rmdir_ex", library.sftp_rmdir)
      .resolve("libssh2_sftp_mkdir_ex", library.sftp_mkdir)
      .resolve("libssh2_sftp_rename_ex", library.sftp_rename);
  // Checked before init is called, because the init pointer can be used only once the names have
  // been resolved.
  if (!loader.keep()) return fail_text(ErrorKind::Unsupported, loader.failure());
  // Not thread safe and needed once before any session: done under the
  // loader's lock.
  if (const int code = library.init(0); code != 0) {
    // A failure here fails the load as a whole, so no caller gets a table whose library was not
    // initialised.
    return fail_text(ErrorKind::Unsupported, "libssh2 could not be initialised");
  }
  return {};
}

}  // namespace

Result<const SshLibrary*> ssh_library() { return platform::load_once(&load_ssh); }

}  // namespace tx::remote
