#include "remote/support/ftp_servers.h"

#include <cstdio>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "test_support/wait_deadline.h"

extern char** environ;

namespace tx::test {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Has to agree with the 65534:65534 in the passwd line that PureFtpServer writes, so that the
// logged-in user owns the files made here.
constexpr uid_t kNobody = 65534;
// crypt(3) SHA-512 of "secret" with the salt "abcdefgh".
constexpr char kSecretHash[] =
    "$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/O6IND4WQhG.";

// A listening socket on 127.0.0.1 and a free port.
int listen_local(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // The port stays zero, which lets the kernel pick a free one; getsockname then reads back the
  // choice. The caller owns the returned descriptor.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Binds without listening and closes again, so the answer holds only for the moment of the call.
bool port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

// The host has to be a dotted IPv4 address, since inet_pton resolves no names. The caller closes
// the returned descriptor; -1 means that the connection failed.
int connect_to(const std::string& host, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The arguments are joined with spaces and run by the shell through popen, which is why
// ">/dev/null" works as an argument. Nothing is quoted, so an argument containing a space would be
// split. pclose waits for the command, and a status other than zero throws.
void run_checked(const std::vector<std::string>& args, const std::string& input) {
  std::string line;
  for (const auto& arg : args) line += arg + " ";
  FILE* pipe = ::popen(line.c_str(), "w");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + args[0]);
  std::fputs(input.c_str(), pipe);
  if (::pclose(pipe) != 0) throw std::runtime_error(line + "failed");
}

// Giving a file to another user needs root rights on Linux, so these tests have to run with them.
void own_by_nobody(const stdfs::path& path) {
  if (::chown(path.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("chown failed: " + path.string());
}

// Writes all of `bytes`, or gives up when the peer is gone.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return; without it SIGPIPE would end the test process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Waits for `fd` or the stop event; false when stopped or out of time.
bool wait_readable(int fd, int stop, Clock::time_point until) {
  for (;;) {
    // Computed anew in each round, so a poll interrupted by a signal does not extend the deadline.
    const int left = poll_milliseconds_left(until);
    if (left == 0) return false;
    pollfd entries[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    const int ready = ::poll(entries, 2, left);
    if (ready < 0 && errno == EINTR) continue;
    // The stop event is looked at before `fd`, so stopping wins when both are ready.
    if (ready < 0 || (entries[1].revents & POLLIN) != 0) return false;
    // Any event counts, not just POLLIN: a hang-up or error also wakes the caller, whose next recv
    // or accept reports it.
    if (entries[0].revents != 0) return true;
  }
}

}  // namespace

// ---- pure-ftpd -------------------------------------------------------------

PureFtpServer::PureFtpServer() {
  const char* program = "/usr/sbin/pure-ftpd";
  if (::access(program, X_OK) != 0 || ::access("/usr/bin/pure-pw", X_OK) != 0) {
    throw std::runtime_error("pure-ftpd is missing: scripts/setup installs it");
  }
  home_ = dir_.path() / "home";
  stdfs::create_directory(home_);
  own_by_nobody(home_);
  const std::string passwd = (dir_.path() / "passwd").string();
  const std::string database = (dir_.path() / "users.pdb").string();
  // The user's line written directly: pure-pw would hash "secret" with a
  // deliberately slow argon2 that makes every login take seconds.
  std::ofstream(passwd) << "tester:" << kSecretHash << ":65534:65534::" << home_.string() << "/./::::::::::::\n";
  run_checked({"/usr/bin/pure-pw", "mkdb", database, "-f", passwd, ">/dev/null"}, "");

  std::mt19937 random(std::random_device{}());
  // The port is found by listening on it and closing it again, so another process can take it
  // before pure-ftpd binds it. A server that exits early leads to another attempt with new ports,
  // five in all.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    std::uint16_t port = 0;
    ::close(listen_local(port));
    // A passive range of 16 free ports.
    std::uint16_t low = 0;
    for (int tries = 0; tries < 50 && low == 0; ++tries) {
      const auto base = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(30000, 60000)(random));
      bool free = true;
      // With base 30000 this tests ports 30000 to 30015, and the range passed on is "30000:30015".
      for (std::uint16_t p = base; p < base + 16 && free; ++p) free = port_is_free(p);
      if (free) low = base;
    }
    const std::string bind = fmt::format("127.0.0.1,{}", port);
    const std::string range = fmt::format("{}:{}", low, low + 15);
    const std::string login = "puredb:" + database;
    const std::string log = (dir_.path() / "server.log").string();
    std::vector<std::string> args = {program, "-S", bind, "-l", login, "-E", "-A", "-H", "-p", range,
                                     "-P", "10.255.255.1", "-n", "1000:1"};
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which must stay unchanged until the spawn is
    // done.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group: stopping it ends the per-client processes too.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's pid its group id as well, which is what kill(-pid) relies on.
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program, &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) throw std::runtime_error("pure-ftpd cannot be started");

    const auto until = Clock::now() + wait_deadline();
    bool up = false;
    bool exited = false;
    while (!up && !exited && Clock::now() < until) {
      // A match also reaps the child, so its pid must not be signalled or waited for afterwards.
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        exited = true;  // most likely the port was taken meanwhile: another try
      } else if (accepts_connections(port)) {
        up = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    // Only a server that accepts connections is stored in pid_, which also ends the attempts. One
    // still running at the deadline is killed here, because the destructor does not run when a
    // constructor throws.
    if (up) {
      pid_ = pid;
      port_ = port;
    } else if (!exited) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      throw WaitTimedOut("pure-ftpd to accept connections", wait_deadline());
    }
  }
  if (pid_ < 0) throw std::runtime_error("pure-ftpd exited at every start");
}

PureFtpServer::~PureFtpServer() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

remote::RemoteConfig PureFtpServer::config(bool passive) const {
  remote::RemoteConfig config;
  config.id = "pure";
  config.host = "127.0.0.1";
  config.port = port_;
  config.username = "tester";
  config.password = "secret";
  config.protocol = "ftp";
  config.passive_mode = passive;
  return config;
}

// `relative` must not begin with "/", which would replace home_ in the joined path. The temporary
// stream is closed at the end of its statement, so the content is written before the owner
// changes.
void PureFtpServer::put(const std::string& relative, const std::string& content) const {
  const stdfs::path path = home_ / relative;
  std::ofstream(path, std::ios::binary) << content;
  own_by_nobody(path);
}

// A file that cannot be opened gives nullopt, while an empty one gives an empty string.
std::optional<std::string> PureFtpServer::content(const std::string& relative) const {
  std::ifstream in(home_ / relative, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- the scripted stand-in ---------------------------------------------------

FtpStandIn::FtpStandIn(StandInScript script, std::string greeting)
    : script_(std::move(script)), greeting_(std::move(greeting)) {
  // The listener, its port and the stop event have to exist before the thread starts, because
  // serve() uses them at once.
  listener_ = listen_local(port_);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

FtpStandIn::~FtpStandIn() {
  // The order matters: the event wakes the thread out of any wait, join lets it finish, and only
  // then are the descriptors it polls closed. data_listener_ belongs to that thread and may be
  // read here only after the join.
  const std::uint64_t one = 1;
  (void)::write(stop_, &one, sizeof one);
  thread_.join();
  ::close(listener_);
  if (data_listener_ >= 0) ::close(data_listener_);
  ::close(stop_);
}

remote::RemoteConfig FtpStandIn::config(bool passive) const {
  remote::RemoteConfig config;
  config.id = "stand-in";
  config.host = "127.0.0.1";
  config.port = port_;
  config.username = "tester";
  config.password = "secret";
  config.protocol = "ftp";
  config.passive_mode = passive;
  return config;
}

std::vector<std::string> FtpStandIn::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::map<std::string, std::string> FtpStandIn::stored() const {
  std::lock_guard lock(mutex_);
  return stored_;
}

void FtpStandIn::serve() {
  // Control connections one after the other, as long as the test lasts.
  while (wait_readable(listener_, stop_, Clock::now() + wait_deadline())) {
    const int control = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept goes back to waiting. While converse() runs, further clients stay in the
    // listener's backlog.
    if (control < 0) continue;
    ++connections_;
    converse(control);
    ::close(control);
  }
}

void FtpStandIn::converse(int control) {
  const auto until = [] { return Clock::now() + wait_deadline(); };
  // Keeps the connection open and silent until the destructor signals or the deadline passes.
  // Returning from converse() is what makes serve() close the connection.
  auto hold = [&] { wait_readable(stop_, stop_, until()); };
  if (greeting_.empty()) return hold();
  if (!send_all(control, greeting_ + "\r\n")) return;

  std::string pending;
  for (;;) {
    std::size_t end;
    // One recv can bring part of a command or several. After "USER a\r\nPA" the command is "USER
    // a", and "PA" stays in `pending` for the next round.
    while ((end = pending.find("\r\n")) == std::string::npos) {
      if (!wait_readable(control, stop_, until())) return;
      char buffer[4096];
      const ssize_t got = ::recv(control, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string command = pending.substr(0, end);
    pending.erase(0, end + 2);
    {
      // Recorded before the script is asked, so a test that sees a reply also finds its command in
      // commands().
      std::lock_guard lock(mutex_);
      commands_.push_back(command);
    }
    const std::string verb = command.substr(0, command.find(' '));
    // "TYPE I" gives the verb "TYPE" and the argument "I"; "PWD" has no space, so the whole line
    // is the verb and the argument is empty.
    const std::string argument = command.size() > verb.size() ? command.substr(verb.size() + 1) : "";

    // The script comes first, and nullopt leaves the command to the defaults below. A script that
    // answers PASV or PORT itself bypasses the bookkeeping there, so transfer() goes on using the
    // earlier data endpoint.
    std::optional<StandInAnswer> answer = script_ ? script_(command) : std::nullopt;
    if (!answer) {
      answer = StandInAnswer{};
      if (verb == "USER") {
        answer->reply = "331 Password required";
      } else if (verb == "PASS") {
        answer->reply = "230 Logged in";
      } else if (verb == "PWD") {
        answer->reply = "257 \"/\" is the current folder";
      } else if (verb == "TYPE") {
        answer->reply = "200 Type set";
      } else if (verb == "REST") {
        // The offset is not kept: a later upload stores only the bytes that arrive in that
        // transfer.
        answer->reply = "350 Restarting";
      } else if (verb == "PASV") {
        if (data_listener_ >= 0) ::close(data_listener_);
        std::uint16_t data_port = 0;
        data_listener_ = listen_local(data_port);
        // transfer() prefers an active target, so an earlier PORT has to be forgotten for the new
        // passive listener to be used.
        active_target_.reset();
        answer->reply = fmt::format("227 Entering Passive Mode (10,255,255,1,{},{})", data_port >> 8, data_port & 0xff);
      } else if (verb == "PORT") {
        int h[4] = {}, p[2] = {};
        std::sscanf(argument.c_str(), "%d,%d,%d,%d,%d,%d", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1]);
        active_target_ = {fmt::format("{}.{}.{}.{}", h[0], h[1], h[2], h[3]),
                          static_cast<std::uint16_t>(p[0] * 256 + p[1])};
        answer->reply = "200 PORT command successful";
      } else {
        // Transfer commands such as RETR, LIST and STOR end here too unless the script answers
        // them.
        answer->reply = "502 Command not implemented";
      }
    }
    if (answer->send || answer->receive) {
      // False covers a held answer as well as a data connection that could not be made; in both
      // cases the final reply is never sent.
      if (!transfer(control, *answer, argument)) return hold();
    }
    if (answer->hold && !answer->send) return hold();
    if (!send_all(control, answer->reply + "\r\n")) return;
    if (answer->hang_up) return;
  }
}

// The data connection of one command: "150", the bytes, and the data
// connection closed; false when the answer holds.
bool FtpStandIn::transfer(int control, const StandInAnswer& answer, const std::string& argument) {
  if (!send_all(control, "150 Opening data connection\r\n")) return false;
  int data = -1;
  // The target stays set after a transfer and serves later ones until the next PASV.
  if (active_target_) {
    data = connect_to(active_target_->first, active_target_->second);
  } else if (data_listener_ >= 0 && wait_readable(data_listener_, stop_, Clock::now() + wait_deadline())) {
    data = ::accept4(data_listener_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  if (data < 0) return false;
  if (answer.send) send_all(data, *answer.send);
  if (answer.hold) {
    // The client has the bytes but sees neither the end of the data nor a final reply, as in a
    // stalled download.
    wait_readable(stop_, stop_, Clock::now() + wait_deadline());
    ::close(data);
    return false;
  }
  if (answer.receive) {
    std::string received;
    char buffer[65536];
    while (wait_readable(data, stop_, Clock::now() + wait_deadline())) {
      const ssize_t got = ::recv(data, buffer, sizeof buffer, 0);
      // The peer closing the data connection marks the end of the upload. A wait that runs out
      // ends it as well, and what has arrived until then is stored.
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
    }
    std::lock_guard lock(mutex_);
    // Keyed by the argument exactly as the client sent it; a second upload under the same name
    // replaces the first.
    stored_[argument] = received;
  }
  ::close(data);
  return true;
}

// ---- standard output ---------------------------------------------------------

CapturedStdout::CapturedStdout() {
  // Text buffered before the capture has to go to the real output first, or it would end up in the
  // file.
  std::fflush(stdout);
  saved_ = ::dup(STDOUT_FILENO);
  const int file = ::open((dir_.path() / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(file, STDOUT_FILENO);
  ::close(file);
}

CapturedStdout::~CapturedStdout() {
  // Flushed while the descriptor still leads to the file, so the last captured text does not spill
  // into the restored output.
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
}

// Reads what has reached the file so far; text still in stdio's buffer shows up only after a
// flush.
std::string CapturedStdout::text() const {
  std::ifstream in(dir_.path() / "stdout", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tx::test
