/*
 * Lets one process per configuration folder act as the running instance. The folder's hash names a
 * lock file and a socket in a per-user runtime folder. Whoever gets the lock listens on the socket
 * from its own thread; a later process fails to lock, sends a short request there and gets an
 * outcome without a guard, while the listener has the main window presented. The lock must be held
 * before the socket path is touched and given up only after the listener has stopped, or two
 * processes could fight over the same path.
 */
#include "desktop/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/app.h"

namespace tx::desktop {
namespace {

namespace fs = std::filesystem;
using platform::FileHandle;

constexpr std::string_view kPresentRequest = "present\n";
constexpr std::string_view kPresentReply = "ok\n";
constexpr int kPeerTimeoutMs = 2000;
constexpr std::size_t kDigestPrefixLength = 24;

// A trailing "/" or a "." component does not make another folder.
std::string instance_key(const fs::path& config_dir) {
  // Purely textual: "/home/u/./cfg/" becomes "/home/u/cfg", but links are not resolved, so two
  // names for one folder through a link count as two instances. The loop leaves "/" itself alone.
  std::string key = config_dir.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

std::string sha256_hex(std::string_view bytes) {
  gchar* digest = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string hex(digest);
  g_free(digest);
  return hex;
}

// lstat looks at the entry itself, so a link to a folder is refused. The mask 077 covers every
// group and other bit: mode 0700 passes, while 0750 leaves 050 and is denied.
Result<void> check_private_folder(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return fail_errno(errno, folder.string());
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
    return fail_text(ErrorKind::Denied,
                     fmt::format("Runtime folder {} is not private to this user", folder.string()));
  return {};
}

// The kernel supplies these credentials, not the peer's message. A failed query counts as another
// user.
bool peer_is_this_user(int socket) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
         peer.uid == ::geteuid();
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // A text as long as sun_path is refused too, because the copy below also needs room for the
  // closing NUL.
  if (text.size() >= sizeof(address.sun_path))
    return fail_text(ErrorKind::TooLarge,
                     fmt::format("Instance socket path is too long: {}", text));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Reads until the expected text, a line feed, the buffer's end or the timeout.
std::string read_line(int socket, std::size_t limit) {
  // The timeout applies to each wait, not to the whole line. On timeout, error or a closed socket
  // the part read so far is returned, and the caller's comparison decides. It never takes more
  // than limit bytes: the 8 bytes of "present\n" may come as 3 and then 5.
  std::string text;
  char buffer[32];
  while (text.size() < limit && (text.empty() || text.back() != '\n')) {
    pollfd ready{socket, POLLIN, 0};
    if (::poll(&ready, 1, kPeerTimeoutMs) <= 0) break;
    const ssize_t got = ::read(socket, buffer, std::min(sizeof(buffer), limit - text.size()));
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// Asks the running instance to bring its main window forward. Nothing here
// is an error: this process ends whatever the other one answers.
void ask_running_instance(const fs::path& socket_path) {
  const auto address = socket_address(socket_path);
  if (!address) return;
  FileHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
    return;
  // Only the same user's instance is told anything.
  if (!peer_is_this_user(socket.get())) return;
  if (!platform::write_all(socket.get(), kPresentRequest)) return;
  // The answer is dropped; this only waits until the other side has replied, closed the connection
  // or let the timeout pass.
  read_line(socket.get(), kPresentReply.size());
}

}  // namespace

// The first instance's side: accepts one short request at a time from
// processes of the same user and hands the window work to the main thread.
struct SingleInstanceGuard::Listener {
  // The thread starts inside the initializer list and uses the other members at once, so it has to
  // stay the last member declared.
  Listener(shell::Shell& shell, FileHandle socket, fs::path socket_path, FileHandle wake)
      : shell(&shell),
        socket(std::move(socket)),
        socket_path(std::move(socket_path)),
        wake(std::move(wake)),
        thread([this] { run(); }) {}

  // The write makes the eventfd readable and wakes run(). The join comes before the socket is
  // closed, so the thread never polls or accepts on a descriptor that is gone. A request being
  // served is finished first, which can delay the join.
  ~Listener() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(wake.get(), &one, sizeof(one));
    thread.join();
    socket.reset();
    ::unlink(socket_path.c_str());
  }

  void run() {
    // The wait has no timeout; only a client or the wake descriptor ends it.
    pollfd watched[2] = {{socket.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    while (true) {
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the socket, so a stop wins over a client that is waiting as well.
      if (watched[1].revents != 0) return;
      if (watched[0].revents & (POLLERR | POLLNVAL)) return;
      FileHandle client(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // A failed accept is not fatal: the loop goes back to waiting. The handle closes the client
      // at the end of each round.
      if (client.valid()) serve(client.get());
    }
  }

  // A peer of another user or a wrong request gets no answer, just a closed connection. The reply
  // is sent only when run_on_main_thread reports success.
  void serve(int client) {
    if (!peer_is_this_user(client)) return;
    if (read_line(client, kPresentRequest.size()) != kPresentRequest) return;
    // The lambda takes a copy of the pointer rather than this, so it does not depend on the
    // listener still existing when the main thread runs it.
    shell::Shell* target = shell;
    if (!shell->run_on_main_thread([target] { (void)target->present_window("main"); })) return;
    (void)platform::write_all(client, kPresentReply);
  }

  shell::Shell* shell;
  FileHandle socket;
  fs::path socket_path;
  FileHandle wake;
  // A thread of its own, not the runtime: it waits in poll() for the whole
  // life of the application, and a later instance must still be answered
  // while every runtime thread is busy or the runtime is shutting down.
  std::thread thread;
};

// The free functions below build the guard and its nested Listener through this struct.
struct SingleInstanceAccess {
  static SingleInstanceGuard make(FileHandle lock,
                                  std::unique_ptr<SingleInstanceGuard::Listener> listener) {
    return SingleInstanceGuard(std::move(lock), std::move(listener));
  }

  // The lock is ours, so a socket left at the path belongs to a process that
  // has ended: it is replaced.
  static Result<std::unique_ptr<SingleInstanceGuard::Listener>> listen(
      shell::Shell& shell, const fs::path& socket_path) {
    const sockaddr_un address = TX_TRY(socket_address(socket_path));
    // bind fails on a path that exists, even when nobody listens there, so the old entry has to go
    // first. Finding none is the normal case.
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT)
      return fail_errno(errno, socket_path.string());
    FileHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return fail_errno(errno);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(socket.get(), 8) != 0)
      return fail_errno(errno, socket_path.string());
    FileHandle wake(::eventfd(0, EFD_CLOEXEC));
    if (!wake.valid()) {
      // Saved because unlink may change errno before the error is built.
      const int error = errno;
      ::unlink(socket_path.c_str());
      return fail_errno(error);
    }
    return std::make_unique<SingleInstanceGuard::Listener>(shell, std::move(socket), socket_path,
                                                           std::move(wake));
  }
};

SingleInstanceGuard::SingleInstanceGuard(FileHandle lock, std::unique_ptr<Listener> listener)
    : lock_(std::move(lock)), listener_(std::move(listener)) {}
SingleInstanceGuard::SingleInstanceGuard(SingleInstanceGuard&&) noexcept = default;
SingleInstanceGuard& SingleInstanceGuard::operator=(SingleInstanceGuard&&) noexcept = default;
// The listener goes (and its socket with it) before the lock is released.
SingleInstanceGuard::~SingleInstanceGuard() { listener_.reset(); }

std::string instance_name(const fs::path& config_dir) {
  // The 64 hex digits of the digest are cut to 24, so the file names keep one length however long
  // the configuration path is. That matters for the limited socket path.
  return fmt::format("Tarvex.{}.{}", "release",
                     sha256_hex(instance_key(config_dir)).substr(0, kDigestPrefixLength));
}

Result<fs::path> user_runtime_folder() {
  // An unset, relative or non-private runtime folder is not an error; the temporary folder is
  // tried instead.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    if (check_private_folder(runtime)) return fs::path(runtime);
  }
  const char* temp = std::getenv("TMPDIR");
  const fs::path base = temp && *temp == '/' ? fs::path(temp) : fs::path("/tmp");
  const fs::path folder = base / fmt::format("tarvex-{}", ::geteuid());
  // An existing folder is accepted here and judged by the check that follows, since in a shared
  // temporary folder another user may have made it first.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail_errno(errno, folder.string());
  TX_TRY(check_private_folder(folder));
  return folder;
}

Result<SingleInstanceOutcome> ensure_single_instance(core::App& app, const fs::path& config_dir,
                                                     bool allow_multiple) {
  const fs::path folder = TX_TRY(user_runtime_folder());
  return ensure_single_instance_in(app, config_dir, allow_multiple, folder);
}

Result<SingleInstanceOutcome> ensure_single_instance_in(
    core::App& app, const fs::path& config_dir, bool allow_multiple,
    const fs::path& runtime_folder) {
  const std::string name = instance_name(config_dir);
  const fs::path lock_path = runtime_folder / (name + ".lock");
  const fs::path socket_path = runtime_folder / (name + ".sock");

  // O_CLOEXEC keeps programs started later from inheriting the descriptor and holding the lock
  // after this process ends. The file's content is never used, only the lock on it.
  FileHandle lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return fail_errno(errno, lock_path.string());
  // Does not wait for the lock. The kernel drops it when its holder ends, even after a crash, so a
  // leftover lock file does no harm.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail_errno(errno, lock_path.string());
    // An extra instance gets a guard with neither lock nor listener, so the first one goes on
    // answering requests. If the lock was free, this point is not reached and the process becomes
    // the first instance despite the flag.
    if (allow_multiple) return SingleInstanceOutcome{SingleInstanceAccess::make({}, nullptr)};
    ask_running_instance(socket_path);
    return SingleInstanceOutcome{};
  }
  // If listening fails, the error returns from here and the local handle releases the lock.
  auto listener = TX_TRY(SingleInstanceAccess::listen(app.shell(), socket_path));
  return SingleInstanceOutcome{SingleInstanceAccess::make(std::move(lock), std::move(listener))};
}

}  // namespace tx::desktop
