/*
 * Sets up a real sshd on a loopback port, with a throw-away system account and a random password,
 * for tests that speak SFTP. The constructor works in order of need: account, host key, port,
 * configuration, server, then a wait until the port accepts. server_ and account_made_ record what
 * exists so far, and stop() undoes just that, both after a failed step and from the destructor.
 * The file helpers write as root below the account's home and then hand the result over to the
 * account.
 */
#include "sshd_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test_support/subprocess.h"
#include "test_support/wait_deadline.h"

extern char** environ;

namespace tx::test {
namespace {

namespace stdfs = std::filesystem;

constexpr char kSshd[] = "/usr/sbin/sshd";

void must_run(const std::string& program, const std::vector<std::string>& args, const std::string& input = {}) {
  const auto result = run_process(program, args, input);
  if (result.exit_code != 0) {
    throw std::runtime_error(fmt::format("{} failed ({}): {}", program, result.exit_code, result.err));
  }
}

// Binding to port 0 makes the kernel choose a free port, and getsockname then writes the chosen
// one into address.
std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// A missing file reads as an empty text, so callers of file_content() cannot tell it from an empty
// file.
std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

SshdFixture::SshdFixture(Options options) {
  if (::geteuid() != 0) {
    throw std::runtime_error(
        "the SFTP tests run as root: they create a throw-away account whose password sshd checks");
  }
  if (::access(kSshd, X_OK) != 0) {
    throw std::runtime_error("sshd is missing at /usr/sbin/sshd: scripts/setup installs openssh-server");
  }
  try {
    // The account must reach its home through the temporary folder.
    stdfs::permissions(dir_.path(), stdfs::perms::owner_all | stdfs::perms::group_exec | stdfs::perms::others_exec);
    home_ = dir_.path() / "home";
    stdfs::create_directory(home_);
    std::random_device random;
    // Two numbers of eight hex digits each, 19 characters with the prefix. None of them is a colon
    // or a line break, which would break the "user:password" line that chpasswd reads.
    password_ = fmt::format("pw-{:08x}{:08x}", random(), random());
    static std::atomic<int> made{0};
    // The process id and a counter shared by all fixtures keep names apart: process 4711 makes
    // txsftp4711n0, then txsftp4711n1.
    user_ = fmt::format("txsftp{}n{}", ::getpid(), made++);
    must_run("/usr/sbin/useradd", {"-M", "-d", home_.string(), "-s", "/bin/sh", user_});
    // Set as soon as useradd has succeeded and before the password step, so a failure from here on
    // still removes the account, while a failed useradd removes nothing.
    account_made_ = true;
    must_run("/usr/sbin/chpasswd", {}, user_ + ":" + password_ + "\n");
    const passwd* account = ::getpwnam(user_.c_str());
    if (account == nullptr) throw std::runtime_error("the test account was not made");
    // getpwnam returns storage that a later call may overwrite, so the ids are copied at once.
    // own() depends on them and may be used only from here on.
    uid_ = account->pw_uid;
    gid_ = account->pw_gid;
    own(home_);

    const stdfs::path key = dir_.path() / "host_key";
    must_run("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key.string()});
    // sshd refuses to start without its privilege-separation folder.
    stdfs::create_directories("/run/sshd");

    port_ = free_loopback_port();
    const stdfs::path config = dir_.path() / "sshd_config";
    // Only the password of this one account opens a session. The raised limits leave room for many
    // connections at once and many wrong passwords on one connection. internal-sftp runs inside
    // sshd, so no separate SFTP server program is needed.
    std::ofstream(config) << fmt::format(
        "Port {}\nListenAddress 127.0.0.1\nHostKey {}\nPidFile {}\nUsePAM no\n"
        "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication no\n"
        "AuthorizedKeysFile none\nPermitRootLogin no\nAllowUsers {}\nStrictModes no\n"
        "Subsystem sftp internal-sftp\nLogLevel VERBOSE\nMaxStartups 100\nMaxAuthTries 20\n",
        port_, key.string(), (dir_.path() / "sshd.pid").string(), user_);

    // -D keeps sshd in the foreground, so server_ stays the pid of the listening process and
    // waitpid can watch it. The file after -E is the one log() reads.
    const std::vector<std::string> args = {kSshd, "-D", "-f", config.string(), "-E", (dir_.path() / "sshd.log").string()};
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own: the connection processes sshd forks go with it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group with sshd's own pid as its number, which is what lets stop()
    // signal -server_.
    posix_spawnattr_setpgroup(&attributes, 0);
    // An ignored SIGXFSZ stays ignored through exec: a write past the size
    // limit then fails with EFBIG instead of ending the server's process.
    struct sigaction previous {};
    if (options.file_size_limit != 0) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGXFSZ, &ignore, &previous);
    }
    const int spawned = ::posix_spawn(&server_, kSshd, nullptr, &attributes, argv.data(), environ);
    // The signal setting belongs to the whole test process, so it is put back right after the
    // spawn; sshd has inherited the ignored state by then.
    if (options.file_size_limit != 0) ::sigaction(SIGXFSZ, &previous, nullptr);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
      server_ = -1;
      throw std::runtime_error("sshd could not be started");
    }
    if (options.file_size_limit != 0) {
      const rlimit limit{options.file_size_limit, options.file_size_limit};
      // Processes that sshd forks for connections inherit this limit, so it is set before the
      // constructor returns and a test can connect.
      if (::prlimit(server_, RLIMIT_FSIZE, &limit, nullptr) != 0) throw std::runtime_error("prlimit failed");
    }
    const auto until = std::chrono::steady_clock::now() + wait_deadline();
    while (!accepts(port_)) {
      int status = 0;
      if (::waitpid(server_, &status, WNOHANG) == server_) {
        // waitpid has reaped the process and its number may be reused, so stop() must not signal
        // it any more.
        server_ = -1;
        throw std::runtime_error("sshd ended at start: " + log());
      }
      if (std::chrono::steady_clock::now() > until) throw WaitTimedOut("sshd to listen", wait_deadline());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } catch (...) {
    // The destructor does not run for a constructor that throws; without this call the account and
    // the server would outlive the failed test.
    stop();
    throw;
  }
}

SshdFixture::~SshdFixture() { stop(); }

void SshdFixture::stop() {
  if (server_ > 0) {
    ::kill(-server_, SIGKILL);
    int status = 0;
    ::waitpid(server_, &status, 0);
    server_ = -1;
  }
  // The server goes first, so that no new session of the account can start while it is being
  // deleted. Clearing the flag makes a second stop() harmless.
  if (account_made_) {
    // -f: a connection process that has not yet seen the signal may still
    // hold the account.
    run_process("/usr/sbin/userdel", {"-f", user_}, "");
    account_made_ = false;
  }
}

std::string SshdFixture::log() const { return read_text(dir_.path() / "sshd.log"); }

void SshdFixture::own(const stdfs::path& path) const {
  if (::chown(path.c_str(), uid_, gid_) != 0) throw std::runtime_error("chown failed: " + path.string());
}

// The mode is set with chmod after the write, so the umask does not reduce it. The parent folder
// must exist: if the file cannot be created, the error comes from own(), as a failed chown.
void SshdFixture::put_file(const std::string& relative, std::string_view content, mode_t mode) const {
  const stdfs::path path = home_ / relative;
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
  own(path);
}

void SshdFixture::put_folder(const std::string& relative) const {
  stdfs::create_directories(home_ / relative);
  // Only the last folder changes hands. For "a/b" with both missing, b belongs to the account and
  // a stays root's; call it for "a" first where the account needs to write there.
  own(home_ / relative);
}

std::string SshdFixture::file_content(const std::string& relative) const { return read_text(home_ / relative); }

std::string SshdFixture::other_public_key() const {
  const stdfs::path key = dir_.path() / "other_key";
  // The key is generated on the first call and kept, so later calls on the same fixture return the
  // same text.
  if (!stdfs::exists(key)) must_run("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key.string()});
  std::istringstream line(read_text(key.string() + ".pub"));
  std::string type, blob;
  // The .pub line holds the key type, the encoded key and a comment; reading two words leaves the
  // comment out.
  line >> type >> blob;
  return type + " " + blob;
}

}  // namespace tx::test
