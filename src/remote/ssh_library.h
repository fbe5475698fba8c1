// libssh2, loaded the first time an SFTP server is contacted: it pulls in
// OpenSSL's crypto and zlib, which a start of the application does not need.
#pragma once

#include <libssh2.h>
#include <libssh2_sftp.h>

#include "base/error.h"

namespace tx::remote {

struct SshLibrary {
  decltype(&libssh2_init) init;
  decltype(&libssh2_session_init_ex) session_init;
  decltype(&libssh2_session_free) session_free;
  decltype(&libssh2_session_set_blocking) set_blocking;
  decltype(&libssh2_session_set_timeout) set_timeout;
  decltype(&libssh2_session_handshake) handshake;
  decltype(&libssh2_session_hostkey) hostkey;
  decltype(&libssh2_session_last_error) last_error;
  decltype(&libssh2_userauth_password_ex) userauth_password;
  decltype(&libssh2_sftp_init) sftp_init;
  decltype(&libssh2_sftp_shutdown) sftp_shutdown;
  decltype(&libssh2_sftp_last_error) sftp_last_error;
  decltype(&libssh2_sftp_open_ex) sftp_open;
  decltype(&libssh2_sftp_close_handle) sftp_close;
  decltype(&libssh2_sftp_read) sftp_read;
  decltype(&libssh2_sftp_write) sftp_write;
  decltype(&libssh2_sftp_readdir_ex) sftp_readdir;
  decltype(&libssh2_sftp_fstat_ex) sftp_fstat;
  decltype(&libssh2_sftp_stat_ex) sftp_stat;
  decltype(&libssh2_sftp_unlink_ex) sftp_unlink;
  decltype(&libssh2_sftp_rmdir_ex) sftp_rmdir;
  decltype(&libssh2_sftp_mkdir_ex) sftp_mkdir;
  decltype(&libssh2_sftp_rename_ex) sftp_rename;
};

// The loaded and initialised library, or the loader's text when it cannot
// be loaded (tried again on the next call). Safe from any thread.
Result<const SshLibrary*> ssh_library();

}  // namespace tx::remote
