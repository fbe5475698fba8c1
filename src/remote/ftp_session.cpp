#include "remote/ftp_session.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>

#include "platform/curl_library.h"
#include "platform/percent_encoding.h"
#include "remote/diagnostic_line.h"
#include "remote/ftp_listing.h"

namespace tx::remote {
namespace {

using platform::CurlLibrary;

constexpr std::string_view kConnectFailed = "FTP Connection failed: ";
constexpr std::string_view kLoginFailed = "FTP Authentication failed: ";
constexpr std::string_view kBinaryFailed = "FTP failed to set binary mode: ";
constexpr std::string_view kRetrieveFailed = "FTP retrieve failed: ";
constexpr std::string_view kWriteFailed = "FTP write failed: ";
constexpr std::string_view kRemoveFailed = "FTP rm/rmdir failed: ";
constexpr std::string_view kRenameFailed = "FTP rename failed: ";
constexpr std::string_view kMkdirFailed = "FTP mkdir failed: ";

// A line break in a path would end the command early and start another one
// of the sender's choosing; a NUL would cut the path short.
constexpr std::string_view kPathRefused = "FTP paths must not contain CR, LF or NUL characters";

bool breaks_a_command(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

Error failure(ErrorKind kind, std::string_view operation, std::string_view cause) {
  return Error::with_text(kind, fmt::format("{}{}", operation, cause));
}

// The host is put into the URL the client reads; anything that would change
// what the URL names (a user part, a path, a query) is refused.
bool is_plain_host(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  return std::ranges::all_of(host, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return std::isalnum(byte) != 0 || byte >= 0x80 || c == '.' || c == '-' || c == '_' || c == ':';
  });
}

// Every byte but the unreserved ones escaped, slashes included: the client
// then neither merges nor resolves any part of the path, and sends it back
// exactly as written.
std::string escaped_path(std::string_view path) { return platform::percent_encode_unreserved(path); }

// The sibling a replacing upload goes to first: "/dir/.name.tx-upload-1f2e...".
std::string upload_sibling(std::string_view path) {
  unsigned char random[8] = {};
  std::size_t filled = 0;
  while (filled < sizeof random) {
    const ssize_t got = ::getrandom(random + filled, sizeof random - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string sibling = fmt::format("{}.{}.tx-upload-", folder, name);
  for (const unsigned char byte : random) sibling += fmt::format("{:02x}", byte);
  return sibling;
}

struct Reply {
  int code = 0;
  std::string text;
};

struct HandleFree {
  const CurlLibrary* curl;
  void operator()(CURL* handle) const { curl->easy_cleanup(handle); }
};

struct ListFree {
  const CurlLibrary* curl;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};
using CommandList = std::unique_ptr<curl_slist, ListFree>;

// Connection-level failures: the cause is the system's (or the client's)
// description, never a server reply.
bool is_transport_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_FTP_ACCEPT_TIMEOUT:
    case CURLE_FTP_CANT_GET_HOST:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

// The sockets the client holds for a session, so that abort() from another
// thread can shut them down and wake whatever waits on them. The client opens
// and closes them through here, and the set's lock keeps a shutdown from
// reaching a number the system has meanwhile given to another file. A data
// connection the server opened (active mode) is not here, as the client
// closes it on its own: a transfer on one runs on to its end or its limits.
// (A progress callback could stop it too, but with one the client leaves a
// reply it has already read waiting for its next one-second poll.)
class SessionSockets {
 public:
  curl_socket_t open(const curl_sockaddr& address) {
    std::lock_guard lock(mutex_);
    if (aborted_) return CURL_SOCKET_BAD;
    const int fd = ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    open_.insert(fd);
    return fd;
  }
  void close(curl_socket_t fd) {
    std::lock_guard lock(mutex_);
    open_.erase(fd);
    ::close(fd);
  }
  void abort() {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  bool aborted() const {
    std::lock_guard lock(mutex_);
    return aborted_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<int> open_;
  bool aborted_ = false;
};

}  // namespace

// One libcurl easy handle: its cache keeps the logged-in control connection
// from one request to the next. Each request starts from a reset handle
// with the session's options, so nothing of an earlier request carries over.
struct FtpSession::Connection {
  const CurlLibrary* curl = nullptr;
  // Before the handle: the handle closes its sockets through it as it goes.
  std::shared_ptr<SessionSockets> sockets = std::make_shared<SessionSockets>();
  std::unique_ptr<CURL, HandleFree> handle{nullptr, HandleFree{nullptr}};
  std::string origin;  // "ftp://host:port/"
  std::string username;
  std::optional<std::string> password;
  bool passive = true;
  FtpLimits limits;

  // What the current request saw and holds.
  bool connecting = false;
  std::size_t commands_sent = 0;
  std::string last_verb;
  bool login_sent = false;
  bool binary_sent = false;
  std::optional<Reply> reply;
  std::vector<std::pair<std::string, Reply>> replies;  // by the verb they answer
  std::string refused_verb;
  bool reconnect_refused = false;
  bool too_large = false;
  std::string body;
  std::span<const std::uint8_t> upload;
  std::size_t uploaded = 0;
  char error_text[CURL_ERROR_SIZE] = {};

  CURL* prepare(const std::string& url) {
    CURL* h = handle.get();
    curl->easy_reset(h);
    commands_sent = 0;
    last_verb.clear();
    reply.reset();
    replies.clear();
    refused_verb.clear();
    reconnect_refused = false;
    too_large = false;
    body.clear();
    upload = {};
    uploaded = 0;
    error_text[0] = '\0';

    curl->easy_setopt(h, CURLOPT_URL, url.c_str());
    curl->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "ftp");
    curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl->easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl->easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl->easy_setopt(h, CURLOPT_USERNAME, username.c_str());
    // Without a password the login is the user name alone, with an empty
    // PASS when the server asks for one.
    if (password) curl->easy_setopt(h, CURLOPT_PASSWORD, password->c_str());
    // Paths go to the server as written, never through CWD.
    curl->easy_setopt(h, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    if (passive) {
      curl->easy_setopt(h, CURLOPT_FTP_USE_EPSV, 0L);
      // Servers behind NAT name their private address in the 227 reply.
      curl->easy_setopt(h, CURLOPT_FTP_SKIP_PASV_IP, 1L);
    } else {
      curl->easy_setopt(h, CURLOPT_FTPPORT, "-");
      // PORT on IPv4; the client announces IPv6 addresses with EPRT.
      curl->easy_setopt(h, CURLOPT_FTP_USE_EPRT, 0L);
    }
    curl->easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect.count()));
    curl->easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(limits.reply.count()));
    curl->easy_setopt(h, CURLOPT_ACCEPTTIMEOUT_MS,
                      static_cast<long>(std::chrono::milliseconds(limits.reply).count()));
    curl->easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.min_rate));
    curl->easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
    curl->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(limits.overall).count()));
    curl->easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Connection::on_open_socket);
    curl->easy_setopt(h, CURLOPT_OPENSOCKETDATA, sockets.get());
    curl->easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Connection::on_close_socket);
    curl->easy_setopt(h, CURLOPT_CLOSESOCKETDATA, sockets.get());
    curl->easy_setopt(h, CURLOPT_HEADERFUNCTION, &Connection::on_reply_line);
    curl->easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl->easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl->easy_setopt(h, CURLOPT_DEBUGFUNCTION, &Connection::on_debug);
    curl->easy_setopt(h, CURLOPT_DEBUGDATA, this);
    curl->easy_setopt(h, CURLOPT_WRITEFUNCTION, &Connection::on_body);
    curl->easy_setopt(h, CURLOPT_WRITEDATA, this);
    return h;
  }

  // Runs a request that sends only `commands` (none fails silently).
  // A second connection to the same server as the same user, logged in and
  // in binary mode; null when it cannot be made.
  std::unique_ptr<Connection> reopened() const {
    auto fresh = std::make_unique<Connection>();
    fresh->curl = curl;
    fresh->handle = std::unique_ptr<CURL, HandleFree>(curl->easy_init(), HandleFree{curl});
    if (!fresh->handle) return nullptr;
    fresh->origin = origin;
    fresh->username = username;
    fresh->password = password;
    fresh->passive = passive;
    fresh->limits = limits;
    fresh->sockets = sockets;
    fresh->connecting = true;
    const CURLcode code = fresh->send_commands({"TYPE I"});
    fresh->connecting = false;
    return code == CURLE_OK ? std::move(fresh) : nullptr;
  }

  CURLcode send_commands(std::initializer_list<std::string> commands, bool may_fail = false) {
    CommandList list(nullptr, ListFree{curl});
    for (const auto& command : commands) {
      const std::string marked = may_fail ? "*" + command : command;
      curl_slist* grown = curl->slist_append(list.get(), marked.c_str());
      if (grown == nullptr) return CURLE_OUT_OF_MEMORY;
      list.release();
      list.reset(grown);
    }
    CURL* h = prepare(origin);
    curl->easy_setopt(h, CURLOPT_NOBODY, 1L);
    curl->easy_setopt(h, CURLOPT_QUOTE, list.get());
    return curl->easy_perform(h);
  }

  // Every server reply line. A reply before this request has sent anything
  // is the greeting of a new connection: the client found the old one gone
  // and is reconnecting on its own, which a session never does.
  static std::size_t on_reply_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Connection*>(user);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const bool final_line = line.size() >= 3 && std::all_of(line.begin(), line.begin() + 3, [](char c) {
      return c >= '0' && c <= '9';
    }) && (line.size() == 3 || line[3] == ' ');
    if (!final_line) return length;  // a continuation line, or the client's own header
    if (self.commands_sent == 0 && !self.connecting) {
      self.reconnect_refused = true;
      return 0;
    }
    self.reply = Reply{std::stoi(std::string(line.substr(0, 3))),
                       std::string(line.size() > 4 ? line.substr(4) : std::string_view())};
    self.replies.emplace_back(self.last_verb, *self.reply);
    return length;
  }

  // Only the verbs of the commands sent are kept: PASS carries the password.
  static int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    if (type != CURLINFO_HEADER_OUT) return 0;
    auto& self = *static_cast<Connection*>(user);
    const std::string_view command(data, size);
    self.last_verb = std::string(command.substr(0, command.find_first_of(" \r\n")));
    ++self.commands_sent;
    if (self.last_verb == "USER") self.login_sent = true;
    if (self.last_verb == "TYPE" && self.connecting) self.binary_sent = true;
    return 0;
  }

  static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    return static_cast<SessionSockets*>(user)->open(*address);
  }
  static int on_close_socket(void* user, curl_socket_t fd) {
    static_cast<SessionSockets*>(user)->close(fd);
    return 0;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Connection*>(user);
    const std::size_t length = size * count;
    if (self.body.size() + length > self.limits.file_bytes) {
      self.too_large = true;
      return 0;
    }
    self.body.append(data, length);
    return length;
  }

  static std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Connection*>(user);
    const std::size_t length = std::min(size * count, self.upload.size() - self.uploaded);
    if (length == 0) return 0;
    std::memcpy(buffer, self.upload.data() + self.uploaded, length);
    self.uploaded += length;
    return length;
  }

  std::string too_large_text() const {
    return fmt::format("file exceeds the {}-byte limit", limits.file_bytes);
  }

  // The cause of a failed request, as the client describes it.
  std::string cause(CURLcode code) const {
    if (too_large || code == CURLE_FILESIZE_EXCEEDED) return too_large_text();
    if (sockets->aborted()) return "Connection error: " + Error::from_errno(ECONNABORTED).os_text();
    if (reconnect_refused) return "Connection error: " + Error::from_errno(ENOTCONN).os_text();
    if (reply && !is_transport_failure(code)) return fmt::format("Invalid response: [{}] {}", reply->code, reply->text);
    if (reply && reply->code >= 400) return fmt::format("Invalid response: [{}] {}", reply->code, reply->text);
    if (code == CURLE_OPERATION_TIMEDOUT || code == CURLE_FTP_ACCEPT_TIMEOUT) {
      return "Connection error: " + Error::from_errno(ETIMEDOUT).os_text();
    }
    long os_error = 0;
    curl->easy_getinfo(handle.get(), CURLINFO_OS_ERRNO, &os_error);
    if (os_error != 0) return "Connection error: " + Error::from_errno(static_cast<int>(os_error)).os_text();
    return fmt::format("Connection error: {}", error_text[0] != '\0' ? error_text : curl->easy_strerror(code));
  }

  ErrorKind kind(CURLcode code) const {
    if (too_large || code == CURLE_FILESIZE_EXCEEDED) return ErrorKind::TooLarge;
    if (sockets->aborted()) return ErrorKind::Io;
    return reply && !is_transport_failure(code) ? ErrorKind::Other : ErrorKind::Io;
  }

  Error failed(std::string_view operation, CURLcode code) const {
    return failure(kind(code), operation, cause(code));
  }

  // Runs commands of the session's own (DELE, RMD, MKD, RNFR, RNTO). The
  // client would drop the connection after a refused command, so each goes
  // marked as allowed to fail and the replies are judged here: the first
  // refusal fails the request, and `refused_verb` names its command.
  Result<void> run(std::string_view operation, std::initializer_list<std::string> commands) {
    const CURLcode code = send_commands(commands, /*may_fail=*/true);
    if (code != CURLE_OK) return fail(failed(operation, code));
    for (const auto& [verb, answer] : replies) {
      const bool ours = std::ranges::any_of(commands, [&verb](const std::string& command) {
        return command.starts_with(verb + " ");
      });
      if (ours && answer.code >= 400) {
        refused_verb = verb;
        return fail(failure(ErrorKind::Other, operation,
                            fmt::format("Invalid response: [{}] {}", answer.code, answer.text)));
      }
    }
    return {};
  }

  Result<std::string> fetch_listing(std::string_view verb, std::string_view path) {
    CURL* h = prepare(origin);
    const std::string command = path.empty() ? std::string(verb) : fmt::format("{} {}", verb, path);
    curl->easy_setopt(h, CURLOPT_CUSTOMREQUEST, command.c_str());
    const CURLcode code = curl->easy_perform(h);
    if (code != CURLE_OK) return fail(failed("", code));
    // The client takes a 450 to LIST for an empty folder; it is a refusal.
    if (reply && reply->code >= 400) {
      return fail(Error::with_text(ErrorKind::Other, fmt::format("Invalid response: [{}] {}", reply->code, reply->text)));
    }
    return std::move(body);
  }

  // Whether `path` is a file the server knows (SIZE answers); a server
  // without SIZE has it count as absent.
  Result<bool> file_exists(const std::string& path) {
    CURL* h = prepare(origin + escaped_path(path));
    curl->easy_setopt(h, CURLOPT_NOBODY, 1L);
    const CURLcode code = curl->easy_perform(h);
    if (code == CURLE_REMOTE_FILE_NOT_FOUND) return false;
    if (code != CURLE_OK) return fail(failed(kWriteFailed, code));
    curl_off_t size = -1;
    curl->easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
    return size >= 0;
  }

  Result<void> store(const std::string& path, std::span<const std::uint8_t> content) {
    CURL* h = prepare(origin + escaped_path(path));
    upload = content;
    curl->easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl->easy_setopt(h, CURLOPT_READFUNCTION, &Connection::on_upload);
    curl->easy_setopt(h, CURLOPT_READDATA, this);
    curl->easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(content.size()));
    const CURLcode code = curl->easy_perform(h);
    if (code != CURLE_OK) return fail(failed(kWriteFailed, code));
    return {};
  }
};

namespace {

// A file path the client can name: RETR and STOR take the path from the URL,
// where an empty one or one ending in "/" would name a folder listing.
Result<void> check_file_path(std::string_view operation, std::string_view path) {
  if (breaks_a_command(path)) return fail(failure(ErrorKind::Invalid, operation, kPathRefused));
  if (path.empty() || path.back() == '/') {
    return fail(failure(ErrorKind::Invalid, operation, "FTP file paths must not be empty or end in \"/\""));
  }
  return {};
}

Result<void> check_path(std::string_view operation, std::string_view path) {
  if (breaks_a_command(path)) return fail(failure(ErrorKind::Invalid, operation, kPathRefused));
  return {};
}

}  // namespace

FtpSession::FtpSession(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
FtpSession::~FtpSession() = default;

std::chrono::seconds FtpSession::longest_call() const { return connection_->limits.overall; }
void FtpSession::abort() { connection_->sockets->abort(); }
bool FtpSession::aborted() const { return connection_->sockets->aborted(); }

Result<std::unique_ptr<FtpSession>> FtpSession::connect(const RemoteConfig& config) {
  return connect(config, FtpLimits{});
}

Result<std::unique_ptr<FtpSession>> FtpSession::connect(const RemoteConfig& config, const FtpLimits& limits) {
  write_diagnostic_line(
      fmt::format("FTP: Connecting to {}:{} (passive: {})", config.host, config.port, config.passive_mode));
  if (!is_plain_host(config.host)) {
    return fail(failure(ErrorKind::Invalid, kConnectFailed,
                        fmt::format("Invalid address: {}:{}", config.host, config.port)));
  }
  if (breaks_a_command(config.username) || (config.password && breaks_a_command(*config.password))) {
    return fail(failure(ErrorKind::Invalid, kLoginFailed,
                        "FTP user names and passwords must not contain CR, LF or NUL characters"));
  }
  const auto curl = platform::curl_library();
  if (!curl) return fail(failure(ErrorKind::Unsupported, kConnectFailed, curl.error().text()));

  auto connection = std::make_unique<Connection>();
  connection->curl = *curl;
  connection->handle = std::unique_ptr<CURL, HandleFree>((*curl)->easy_init(), HandleFree{*curl});
  if (!connection->handle) return fail(failure(ErrorKind::Other, kConnectFailed, "the FTP client cannot be started"));
  const bool literal_v6 = config.host.find(':') != std::string::npos && !config.host.starts_with('[');
  connection->origin = literal_v6 ? fmt::format("ftp://[{}]:{}/", config.host, config.port)
                                  : fmt::format("ftp://{}:{}/", config.host, config.port);
  connection->username = config.username;
  connection->password = config.password;
  connection->passive = config.passive_mode;
  connection->limits = limits;

  write_diagnostic_line(config.passive_mode ? "FTP: Setting Passive mode + NAT workaround"
                                            : "FTP: Setting Active mode");
  // Greeting, login and TYPE I go in one request; which of them failed
  // follows from the commands the request had sent.
  connection->connecting = true;
  connection->login_sent = false;
  connection->binary_sent = false;
  const CURLcode code = connection->send_commands({"TYPE I"});
  connection->connecting = false;
  if (code != CURLE_OK) {
    const std::string_view step = !connection->login_sent    ? kConnectFailed
                                  : !connection->binary_sent ? kLoginFailed
                                                             : kBinaryFailed;
    return fail(connection->failed(step, code));
  }
  return std::unique_ptr<FtpSession>(new FtpSession(std::move(connection)));
}

Result<std::vector<RemoteEntry>> FtpSession::list(std::string_view path) {
  if (breaks_a_command(path)) {
    return fail(failure(ErrorKind::Invalid, "",
                        fmt::format("Both LIST and MLSD failed. LIST error: {0}. MLSD error: {0}", kPathRefused)));
  }
  write_diagnostic_line(fmt::format("FTP: Listing directory: {}", path));
  auto text = connection_->fetch_listing("LIST", path);
  if (!text) {
    const std::string list_error = text.error().text();
    write_diagnostic_line(fmt::format("FTP: LIST failed ({}), trying MLSD fallback...", list_error));
    text = connection_->fetch_listing("MLSD", path);
    if (!text) {
      return fail(Error::with_text(text.error().kind(),
                                   fmt::format("Both LIST and MLSD failed. LIST error: {}. MLSD error: {}",
                                               list_error, text.error().text())));
    }
  }
  const auto today = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
  FtpListing listing = parse_ftp_listing(*text, today.year());
  write_diagnostic_line(fmt::format("FTP: Found {} entries", listing.line_count));
  return std::move(listing.entries);
}

Result<std::vector<std::uint8_t>> FtpSession::read_file(std::string_view path) {
  TX_TRY(check_file_path(kRetrieveFailed, path));
  Connection& c = *connection_;
  CURL* h = c.prepare(c.origin + escaped_path(path));
  // The file is read until the server ends the data connection. The client
  // would otherwise ask SIZE first, fail the read when SIZE is refused, and
  // stop at the size it was told, however much more the server sends.
  c.curl->easy_setopt(h, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  const CURLcode code = c.curl->easy_perform(h);
  if (code != CURLE_OK) return fail(c.failed(kRetrieveFailed, code));
  std::vector<std::uint8_t> content(c.body.begin(), c.body.end());
  c.body = {};
  return content;
}

// The sibling of an upload that broke off never stays on the server: when
// the break took the session's connection with it (the session stays lost,
// as every lost session does), a connection of its own removes it.
namespace {
void remove_sibling(FtpSession::Connection& c, const std::string& sibling) {
  auto deleted = c.run(kWriteFailed, {"DELE " + sibling});
  if (deleted || deleted.error().kind() != ErrorKind::Io) return;
  if (auto fresh = c.reopened()) (void)fresh->run(kWriteFailed, {"DELE " + sibling});
}
}  // namespace

// A file that exists is replaced through a sibling and a rename, so that an
// upload that breaks off keeps the old content.
Result<void> FtpSession::write_file(std::string_view path, std::span<const std::uint8_t> content) {
  TX_TRY(check_file_path(kWriteFailed, path));
  Connection& c = *connection_;
  if (content.size() > c.limits.file_bytes) {
    return fail(failure(ErrorKind::TooLarge, kWriteFailed, c.too_large_text()));
  }
  const std::string target(path);
  if (!TX_TRY(c.file_exists(target))) return c.store(target, content);

  const std::string sibling = upload_sibling(path);
  if (auto stored = c.store(sibling, content); !stored) {
    remove_sibling(c, sibling);
    return stored;
  }
  auto renamed = c.run(kWriteFailed, {"RNFR " + sibling, "RNTO " + target});
  if (renamed) return {};
  // Some servers refuse to rename over an existing file: the old one goes
  // first, then the new content takes its name.
  if (c.refused_verb == "RNTO" && c.run(kWriteFailed, {"DELE " + target})) {
    if (c.run(kWriteFailed, {"RNFR " + sibling, "RNTO " + target})) return {};
    // The old file is gone and the sibling cannot take its name: the
    // content goes to the path itself.
    auto direct = c.store(target, content);
    remove_sibling(c, sibling);
    return direct;
  }
  remove_sibling(c, sibling);
  return renamed;
}

Result<void> FtpSession::remove(std::string_view path) {
  TX_TRY(check_path(kRemoveFailed, path));
  auto deleted = connection_->run(kRemoveFailed, {fmt::format("DELE {}", path)});
  if (deleted) return {};
  // A refusal may mean a folder; a lost connection would only lose RMD too.
  if (deleted.error().kind() == ErrorKind::Io) return deleted;
  return connection_->run(kRemoveFailed, {fmt::format("RMD {}", path)});
}

Result<void> FtpSession::rename(std::string_view from, std::string_view to) {
  TX_TRY(check_path(kRenameFailed, from));
  TX_TRY(check_path(kRenameFailed, to));
  return connection_->run(kRenameFailed, {fmt::format("RNFR {}", from), fmt::format("RNTO {}", to)});
}

Result<void> FtpSession::make_folder(std::string_view path) {
  TX_TRY(check_path(kMkdirFailed, path));
  return connection_->run(kMkdirFailed, {fmt::format("MKD {}", path)});
}

}  // namespace tx::remote
