#include "remote/sftp_session.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <random>
#include <string>

#include "json/utf8.h"
#include "platform/file_handle.h"
#include "platform/os_error.h"
#include "remote/known_hosts.h"
#include "remote/ssh_library.h"

namespace tx::remote {
namespace {

// Large requests let libssh2 keep several SFTP reads or writes in flight.
constexpr std::size_t kTransferChunk = 2 * 1024 * 1024;
constexpr unsigned long kFileTypeMask = 0xF000;
constexpr unsigned long kFolderType = 0x4000;
constexpr unsigned long kRegularFileType = 0x8000;

std::unexpected<Error> fail_with(std::string_view what, std::string_view cause,
                                 ErrorKind kind = ErrorKind::Io) {
  return fail_text(kind, fmt::format("{}: {}", what, cause));
}

std::string exceeds_limit_cause() {
  return fmt::format("file exceeds the {}-byte limit", kWholeFileLimit);
}

// --- TCP --------------------------------------------------------------------

// 0 once connected, else the errno of the failure (ETIMEDOUT after the limit).
int connect_within(int fd, const sockaddr* address, socklen_t length, std::chrono::milliseconds limit) {
  if (::connect(fd, address, length) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd entry{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return errno;
  if (ready == 0) return ETIMEDOUT;
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

// Every resolved address in order; the first that accepts wins, the last
// failure is the one reported.
Result<platform::FileHandle> connect_tcp(std::string_view host, std::uint16_t port,
                                        std::chrono::milliseconds limit) {
  constexpr std::string_view what = "TCP Connection failed";
  // A bracketed IPv6 literal, as "[::1]:22" would write it.
  std::string name(host);
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int looked_up = ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (looked_up == EAI_NONAME || looked_up == EAI_NODATA || (looked_up == 0 && found == nullptr)) {
    return fail_with(what, "could not resolve to any addresses", ErrorKind::NotFound);
  }
  if (looked_up == EAI_SYSTEM) return fail_with(what, platform::os_error_text(errno));
  if (looked_up != 0) {
    return fail_with(what, fmt::format("failed to lookup address information: {}", ::gai_strerror(looked_up)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  int last_error = ECONNREFUSED;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    platform::FileHandle socket(
        ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->ai_protocol));
    if (!socket.valid()) {
      last_error = errno;
      continue;
    }
    last_error = connect_within(socket.get(), address->ai_addr, address->ai_addrlen, limit);
    if (last_error != 0) continue;
    // libssh2 waits on the socket itself, within its own time limit.
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
      last_error = errno;
      continue;
    }
    return socket;
  }
  return fail_with(what, platform::os_error_text(last_error));
}

// --- causes -----------------------------------------------------------------

ErrorKind kind_of_status(unsigned long status) {
  switch (status) {
    case LIBSSH2_FX_NO_SUCH_FILE:
    case LIBSSH2_FX_NO_SUCH_PATH:
      return ErrorKind::NotFound;
    case LIBSSH2_FX_PERMISSION_DENIED:
    case LIBSSH2_FX_WRITE_PROTECT:
      return ErrorKind::Denied;
    case LIBSSH2_FX_FILE_ALREADY_EXISTS:
      return ErrorKind::Exists;
    case LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM:
    case LIBSSH2_FX_QUOTA_EXCEEDED:
      return ErrorKind::NoSpace;
    default:
      return ErrorKind::Io;
  }
}

struct Cause {
  std::string text;  // "[Session(-18)] ..." or "[SFTP(2)] no such file"
  ErrorKind kind = ErrorKind::Io;
  long sftp_status = -1;
  int session_code = 0;  // libssh2's own error, when not an SFTP status
};

Cause session_cause(const SshLibrary& ssh, LIBSSH2_SESSION* session) {
  char* message = nullptr;
  int length = 0;
  const int code = ssh.last_error(session, &message, &length, 0);
  const std::string text = message != nullptr && length > 0 ? std::string(message, static_cast<std::size_t>(length))
                                                            : "<failed to fetch the error message>";
  return {fmt::format("[Session({})] {}", code, text), ErrorKind::Io, -1, code};
}

const Cause& nul_in_path_cause() {
  static const Cause cause{"[Session(-34)] path provided contains a 0 byte", ErrorKind::Invalid, -1, LIBSSH2_ERROR_INVAL};
  return cause;
}

// A failure that leaves libssh2 part way through a packet exchange (a wait
// that ran out, a broken socket): nothing more can be said on the
// connection.
bool breaks_the_connection(const Cause& cause) {
  return cause.sftp_status < 0 && cause.session_code != LIBSSH2_ERROR_INVAL &&
         cause.session_code != LIBSSH2_ERROR_BUFFER_TOO_SMALL && cause.session_code != LIBSSH2_ERROR_ALLOC;
}

}  // namespace

std::string_view sftp_status_text(unsigned long status) {
  static constexpr std::array<std::string_view, 22> kTexts = {
      "",                        "end of file",       "no such file",          "permission denied",
      "failure",                 "bad message",       "no connection",         "connection lost",
      "operation unsupported",   "invalid handle",    "no such path",          "file already exists",
      "file is write protected", "no media available", "no space on filesystem", "quota exceeded",
      "unknown principal",       "lock conflict",     "directory not empty",   "not a directory",
      "invalid filename",        "link loop",
  };
  if (status == 0 || status >= kTexts.size()) return "unknown error";
  return kTexts[status];
}

// --- the connection -----------------------------------------------------------

struct SftpSession::Connection {
  const SshLibrary* ssh = nullptr;
  platform::FileHandle socket;
  LIBSSH2_SESSION* session = nullptr;
  LIBSSH2_SFTP* sftp = nullptr;
  SftpLimits limits;
  std::atomic<bool> aborted{false};

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // The socket is shut down first: libssh2 frees a file handle, the channel
  // and the session only when its last exchange on them ends, and on a
  // stalled connection that exchange would wait out its time limit and give
  // up with everything still held. On a dead socket it fails at once and
  // frees.
  ~Connection() {
    sever();
    if (sftp != nullptr) ssh->sftp_shutdown(sftp);
    if (session != nullptr) ssh->session_free(session);
  }

  // Every later read or write on the socket fails at once, also one another
  // thread is waiting in. The descriptor stays open until the connection
  // goes, so no other file can take its number meanwhile.
  void sever() const {
    if (socket.valid()) ::shutdown(socket.get(), SHUT_RDWR);
  }

  // The cause of the last failed call: an SFTP status reply or libssh2's
  // own error.
  Cause cause() const {
    char* message = nullptr;
    if (sftp != nullptr && ssh->last_error(session, &message, nullptr, 0) == LIBSSH2_ERROR_SFTP_PROTOCOL) {
      const unsigned long status = ssh->sftp_last_error(sftp);
      return {fmt::format("[SFTP({})] {}", status, sftp_status_text(status)), kind_of_status(status),
              static_cast<long>(status)};
    }
    return session_cause(*ssh, session);
  }
  std::unexpected<Error> failure(std::string_view what) const {
    const Cause c = cause();
    // Handles still open then close without waiting, and are freed.
    if (breaks_the_connection(c)) sever();
    return fail_with(what, c.text, c.kind);
  }
};

namespace {

using Connection = SftpSession::Connection;
using Clock = std::chrono::steady_clock;

// The time limits of one read, write or listing: every wait for the server
// ends by the call's deadline, and the call fails once it is past that
// deadline or has moved too little over the last stall period. A failure
// here severs the connection: requests are still out, and a slow server
// would hold their answers and the handle's close.
class Pace {
 public:
  Pace(const Connection& c, std::string_view what)
      : c_(c), what_(what), deadline_(Clock::now() + c.limits.overall), window_start_(Clock::now()) {
    next_wait();
  }
  Pace(const Pace&) = delete;
  Pace& operator=(const Pace&) = delete;
  ~Pace() { c_.ssh->set_timeout(c_.session, static_cast<long>(c_.limits.wait.count())); }

  // After `bytes` moved; then the next wait is set for what is left.
  Result<void> moved(std::size_t bytes) {
    const auto now = Clock::now();
    if (now >= deadline_) {
      return broken(fmt::format("the transfer took longer than its {} s limit", c_.limits.overall.count()));
    }
    window_bytes_ += bytes;
    if (now - window_start_ >= c_.limits.stall) {
      const auto window_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - window_start_).count();
      if (window_bytes_ < static_cast<std::uint64_t>(c_.limits.min_rate) * static_cast<std::uint64_t>(window_seconds)) {
        return broken(fmt::format("the transfer moved less than {} bytes a second", c_.limits.min_rate));
      }
      window_start_ = now;
      window_bytes_ = 0;
    }
    next_wait();
    return {};
  }

 private:
  void next_wait() const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    const auto wait = std::clamp(left, std::chrono::milliseconds(1), c_.limits.wait);
    c_.ssh->set_timeout(c_.session, static_cast<long>(wait.count()));
  }
  std::unexpected<Error> broken(std::string_view why) const {
    c_.sever();
    return fail_with(what_, fmt::format("[Session({})] Timed out: {}", LIBSSH2_ERROR_TIMEOUT, why));
  }

  const Connection& c_;
  std::string_view what_;
  Clock::time_point deadline_;
  Clock::time_point window_start_;
  std::uint64_t window_bytes_ = 0;
};

// Backslashes become slashes; a NUL cannot be sent and fails as libssh2's
// invalid-argument error.
Result<std::string> server_path(std::string_view path, std::string_view what) {
  if (path.find('\0') != std::string_view::npos) {
    return fail_with(what, nul_in_path_cause().text, ErrorKind::Invalid);
  }
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

unsigned int length_of(const std::string& text) { return static_cast<unsigned int>(text.size()); }

// An open SFTP file or folder handle, closed on every path.
class SftpHandle {
 public:
  SftpHandle(const Connection& connection, LIBSSH2_SFTP_HANDLE* handle)
      : connection_(&connection), handle_(handle) {}
  SftpHandle(const SftpHandle&) = delete;
  SftpHandle& operator=(const SftpHandle&) = delete;
  ~SftpHandle() { close(); }
  LIBSSH2_SFTP_HANDLE* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // True when the server confirmed the close (a file written through the
  // handle is then complete).
  bool close() {
    if (handle_ == nullptr) return true;
    const int closed = connection_->ssh->sftp_close(std::exchange(handle_, nullptr));
    return closed == 0;
  }

 private:
  const Connection* connection_;
  LIBSSH2_SFTP_HANDLE* handle_;
};

SftpHandle open_handle(const Connection& c, const std::string& path, unsigned long flags, long mode, int type) {
  return {c, c.ssh->sftp_open(c.sftp, path.c_str(), length_of(path), flags, mode, type)};
}

bool is_folder(const LIBSSH2_SFTP_ATTRIBUTES& attributes) {
  return (attributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0 &&
         (attributes.permissions & kFileTypeMask) == kFolderType;
}

std::string utc_text(unsigned long seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (::gmtime_r(&time, &parts) == nullptr) return {};
  std::array<char, 32> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", &parts);
  return std::string(text.data(), length);
}

// The final component of the item's name, where "/" and "\" both separate;
// "?" when there is none or it is not UTF-8.
std::string listed_name(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || !json::is_valid_utf8(name)) return "?";
  return std::string(name);
}

Result<void> write_all(const Connection& c, const SftpHandle& handle, std::span<const std::uint8_t> content,
                       std::string_view what) {
  Pace pace(c, what);
  std::size_t done = 0;
  while (done < content.size()) {
    const std::size_t chunk = std::min(kTransferChunk, content.size() - done);
    const ssize_t written =
        c.ssh->sftp_write(handle.get(), reinterpret_cast<const char*>(content.data() + done), chunk);
    if (written < 0) return c.failure(what);
    done += static_cast<std::size_t>(written);
    TX_TRY(pace.moved(static_cast<std::size_t>(written)));
  }
  return {};
}

std::string upload_sibling(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  // The name part is cut so that the sibling's name stays within the usual
  // 255-byte limit of a name.
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1).substr(0, 200);
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format("{}.{}.tx-upload-{:016x}", folder, name, random());
}

constexpr unsigned long kRenameFlags =
    LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE;

int rename_on_server(const Connection& c, const std::string& from, const std::string& to) {
  return c.ssh->sftp_rename(c.sftp, from.c_str(), length_of(from), to.c_str(), length_of(to),
                            static_cast<long>(kRenameFlags));
}

void unlink_on_server(const Connection& c, const std::string& path) {
  c.ssh->sftp_unlink(c.sftp, path.c_str(), length_of(path));
}

// Opened with truncation, as a new file (mode 0644) is written.
Result<void> write_in_place(const Connection& c, const std::string& path, std::span<const std::uint8_t> content) {
  SftpHandle handle = open_handle(c, path, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644,
                                  LIBSSH2_SFTP_OPENFILE);
  if (!handle) return c.failure("SFTP create failed");
  TX_TRY(write_all(c, handle, content, "SFTP write failed"));
  // As the upload's interface has it, a failed close is not reported.
  handle.close();
  return {};
}

// The new content goes to a sibling first; the old file is only replaced
// once the sibling is complete, so a broken upload leaves the old content.
Result<void> replace_through_sibling(const Connection& c, const std::string& path, unsigned long mode,
                                     std::span<const std::uint8_t> content) {
  constexpr std::string_view write_failed = "SFTP write failed";
  const std::string sibling = upload_sibling(path);
  SftpHandle handle = open_handle(c, sibling, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL,
                                  static_cast<long>(mode), LIBSSH2_SFTP_OPENFILE);
  if (!handle) {
    // A writable file in a folder we may not add to is still written, in
    // place.
    if (c.cause().sftp_status == LIBSSH2_FX_PERMISSION_DENIED) return write_in_place(c, path, content);
    return c.failure("SFTP create failed");
  }
  // The server's umask applied to the open; the old mode is set outright.
  LIBSSH2_SFTP_ATTRIBUTES attributes{};
  attributes.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
  attributes.permissions = mode;
  c.ssh->sftp_fstat(handle.get(), &attributes, LIBSSH2_SFTP_SETSTAT);

  auto written = write_all(c, handle, content, write_failed);
  if (written && !handle.close()) written = c.failure(write_failed);
  if (!written) {
    handle.close();
    unlink_on_server(c, sibling);
    return written;
  }
  if (rename_on_server(c, sibling, path) == 0) return {};
  Cause refused = c.cause();
  // SFTP version 3 servers refuse a rename onto an existing name (a plain
  // failure status); the old file then goes first.
  if (refused.sftp_status == LIBSSH2_FX_FAILURE || refused.sftp_status == LIBSSH2_FX_FILE_ALREADY_EXISTS) {
    if (c.ssh->sftp_unlink(c.sftp, path.c_str(), length_of(path)) == 0) {
      if (rename_on_server(c, sibling, path) == 0) return {};
      // The old file is gone: the sibling holds the only copy of the
      // content and stays.
      return c.failure(write_failed);
    }
  }
  unlink_on_server(c, sibling);
  return fail_with(write_failed, refused.text, refused.kind);
}

}  // namespace

SftpSession::SftpSession(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
SftpSession::~SftpSession() = default;

std::chrono::seconds SftpSession::longest_call() const { return connection_->limits.overall; }

void SftpSession::abort() {
  connection_->aborted = true;
  connection_->sever();
}

bool SftpSession::aborted() const { return connection_->aborted; }

Result<std::unique_ptr<SftpSession>> SftpSession::connect(const RemoteConfig& config,
                                                          const Result<std::filesystem::path>& known_hosts,
                                                          const SftpLimits& limits) {
  auto c = std::make_unique<Connection>();
  c->limits = limits;
  c->socket = TX_TRY(connect_tcp(config.host, config.port, limits.connect));

  auto ssh = ssh_library();
  if (!ssh) return fail_with("SSH Session creation failed", ssh.error().text(), ErrorKind::Unsupported);
  c->ssh = *ssh;
  c->session = c->ssh->session_init(nullptr, nullptr, nullptr, nullptr);
  if (c->session == nullptr) {
    return fail_with("SSH Session creation failed", "[Session(-6)] Unable to allocate a session");
  }
  c->ssh->set_blocking(c->session, 1);
  c->ssh->set_timeout(c->session, static_cast<long>(limits.wait.count()));
  if (c->ssh->handshake(c->session, c->socket.get()) != 0) {
    return fail_with("SSH Handshake failed", session_cause(*c->ssh, c->session).text);
  }

  // The host key is settled before any credential leaves.
  constexpr std::string_view key_failed = "SSH Host key verification failed";
  std::size_t key_length = 0;
  int key_type = 0;
  const char* key = c->ssh->hostkey(c->session, &key_length, &key_type);
  if (key == nullptr) return fail_with(key_failed, session_cause(*c->ssh, c->session).text);
  if (!known_hosts) return fail_with(key_failed, known_hosts.error().text());
  if (auto verified = verify_host_key(*known_hosts, config.host, config.port,
                                      {reinterpret_cast<const unsigned char*>(key), key_length});
      !verified) {
    return fail_with(key_failed, verified.error().text(), ErrorKind::Denied);
  }

  if (!config.password) return fail_text(ErrorKind::Invalid, "Password required for SFTP");
  const std::string& password = *config.password;
  if (c->ssh->userauth_password(c->session, config.username.c_str(), length_of(config.username),
                                password.c_str(), length_of(password), nullptr) != 0) {
    return fail_with("SSH Authentication failed", session_cause(*c->ssh, c->session).text, ErrorKind::Denied);
  }
  c->sftp = c->ssh->sftp_init(c->session);
  if (c->sftp == nullptr) return fail_with("SFTP Init failed", session_cause(*c->ssh, c->session).text);
  return std::unique_ptr<SftpSession>(new SftpSession(std::move(c)));
}

Result<std::vector<RemoteEntry>> SftpSession::list(std::string_view path) {
  constexpr std::string_view what = "Failed to read SFTP directory";
  const Connection& c = *connection_;
  const std::string folder = TX_TRY(server_path(path, what));
  SftpHandle handle = open_handle(c, folder, 0, 0, LIBSSH2_SFTP_OPENDIR);
  if (!handle) return c.failure(what);

  std::vector<RemoteEntry> entries;
  std::vector<char> name(64 * 1024);
  Pace pace(c, what);
  for (;;) {
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    const int length = c.ssh->sftp_readdir(handle.get(), name.data(), name.size(), nullptr, 0, &attributes);
    if (length == 0) break;
    if (length < 0) return c.failure(what);
    // A name and its attributes: what the server sent for the item, near enough.
    TX_TRY(pace.moved(static_cast<std::size_t>(length) + sizeof attributes));
    const std::string_view raw(name.data(), static_cast<std::size_t>(length));
    // A NUL would end the name short wherever it is used as a path.
    if (raw == "." || raw == ".." || raw.find('\0') != std::string_view::npos) continue;
    RemoteEntry entry;
    entry.name = listed_name(raw);
    if (entry.name == "." || entry.name == "..") continue;
    entry.is_dir = is_folder(attributes);
    if ((attributes.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0) entry.size = attributes.filesize;
    if ((attributes.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) != 0) entry.modified = utc_text(attributes.mtime);
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<std::vector<std::uint8_t>> SftpSession::read_file(std::string_view path) {
  constexpr std::string_view read_failed = "SFTP read failed";
  const Connection& c = *connection_;
  const std::string file = TX_TRY(server_path(path, "SFTP open failed"));
  SftpHandle handle = open_handle(c, file, LIBSSH2_FXF_READ, 0644, LIBSSH2_SFTP_OPENFILE);
  if (!handle) return c.failure("SFTP open failed");

  std::vector<std::uint8_t> bytes;
  LIBSSH2_SFTP_ATTRIBUTES attributes{};
  if (c.ssh->sftp_fstat(handle.get(), &attributes, LIBSSH2_SFTP_STAT) == 0 &&
      (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0) {
    if (attributes.filesize > kWholeFileLimit) return fail_with(read_failed, exceeds_limit_cause(), ErrorKind::TooLarge);
    bytes.reserve(static_cast<std::size_t>(attributes.filesize));
  }
  // The size the server gave is a hint: a file that grows past the limit
  // while it is read fails all the same.
  Pace pace(c, read_failed);
  for (;;) {
    const std::size_t before = bytes.size();
    bytes.resize(before + kTransferChunk);
    const ssize_t got = c.ssh->sftp_read(handle.get(), reinterpret_cast<char*>(bytes.data() + before), kTransferChunk);
    if (got < 0) return c.failure(read_failed);
    bytes.resize(before + static_cast<std::size_t>(got));
    if (got == 0) break;
    TX_TRY(pace.moved(static_cast<std::size_t>(got)));
    if (bytes.size() > kWholeFileLimit) return fail_with(read_failed, exceeds_limit_cause(), ErrorKind::TooLarge);
  }
  bytes.shrink_to_fit();
  return bytes;
}

Result<void> SftpSession::write_file(std::string_view path, std::span<const std::uint8_t> content) {
  constexpr std::string_view write_failed = "SFTP write failed";
  const Connection& c = *connection_;
  const std::string file = TX_TRY(server_path(path, "SFTP create failed"));
  if (content.size() > kWholeFileLimit) return fail_with(write_failed, exceeds_limit_cause(), ErrorKind::TooLarge);

  LIBSSH2_SFTP_ATTRIBUTES existing{};
  if (c.ssh->sftp_stat(c.sftp, file.c_str(), length_of(file), LIBSSH2_SFTP_LSTAT, &existing) == 0 &&
      (existing.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0 &&
      (existing.permissions & kFileTypeMask) == kRegularFileType) {
    return replace_through_sibling(c, file, existing.permissions & 07777, content);
  }
  // A new file, or one that is not a plain file (a link is written through).
  return write_in_place(c, file, content);
}

Result<void> SftpSession::remove(std::string_view path) {
  const Connection& c = *connection_;
  const std::string item = TX_TRY(server_path(path, "SFTP stat failed"));
  LIBSSH2_SFTP_ATTRIBUTES attributes{};
  if (c.ssh->sftp_stat(c.sftp, item.c_str(), length_of(item), LIBSSH2_SFTP_STAT, &attributes) != 0) {
    return c.failure("SFTP stat failed");
  }
  if (is_folder(attributes)) {
    if (c.ssh->sftp_rmdir(c.sftp, item.c_str(), length_of(item)) != 0) return c.failure("SFTP rmdir failed");
    return {};
  }
  if (c.ssh->sftp_unlink(c.sftp, item.c_str(), length_of(item)) != 0) return c.failure("SFTP rm failed");
  return {};
}

Result<void> SftpSession::rename(std::string_view from, std::string_view to) {
  constexpr std::string_view what = "SFTP rename failed";
  const Connection& c = *connection_;
  const std::string source = TX_TRY(server_path(from, what));
  const std::string target = TX_TRY(server_path(to, what));
  if (rename_on_server(c, source, target) != 0) return c.failure(what);
  return {};
}

Result<void> SftpSession::make_folder(std::string_view path) {
  constexpr std::string_view what = "SFTP mkdir failed";
  const Connection& c = *connection_;
  const std::string folder = TX_TRY(server_path(path, what));
  if (c.ssh->sftp_mkdir(c.sftp, folder.c_str(), length_of(folder), 0755) != 0) return c.failure(what);
  return {};
}

}  // namespace tx::remote
