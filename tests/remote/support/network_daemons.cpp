/*
 * Runs helper daemons as child processes that write to a log file, and takes the text of that log
 * as the sign that a daemon is ready. The constructor of DaemonProcess forks the program,
 * wait_for_log polls its output and the destructor ends it. TestBus and NamespacedAvahi write
 * their configuration while building the command line, then block in their constructors until the
 * expected text shows up. The bus has to come first, because its address goes into the environment
 * of avahi-daemon.
 */
#include "remote/support/network_daemons.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test_support/wait_deadline.h"

extern char** environ;

namespace tx::test {

namespace {

std::string daemon_log_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool daemon_exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

void require_program(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const auto end = std::min(dirs.find(':', start), dirs.size());
    // With PATH=/usr/bin the list is 24 characters long and start takes the values 0, 9 and 19,
    // for /usr/bin, /usr/sbin and /sbin. A program given as an absolute path replaces the folder
    // when joined, so it is checked as it stands.
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return;
    start = end + 1;
  }
  throw std::runtime_error(std::string(program) + " is not installed (scripts/setup installs it)");
}

DaemonProcess::DaemonProcess(const std::vector<std::string>& argv, std::filesystem::path log,
                             const std::vector<std::string>& extra_environment)
    : log_(std::move(log)) {
  require_program(argv.at(0));
  // Everything the child needs is made before the fork: it only execs.
  std::vector<std::string> env_storage;
  for (char** entry = environ; *entry != nullptr; ++entry) env_storage.emplace_back(*entry);
  env_storage.insert(env_storage.end(), extra_environment.begin(), extra_environment.end());
  std::vector<char*> envp;
  // The pointers are taken once env_storage has its final size: growing it later could move the
  // strings and leave them dangling.
  for (auto& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_storage(argv);
  std::vector<char*> args;
  for (auto& arg : arg_storage) args.push_back(arg.data());
  args.push_back(nullptr);
  // Truncating keeps wait_for_log from matching text of an earlier run. The descriptor closes at
  // exec, while the copies that dup2 puts on 1 and 2 do not carry that flag and stay open.
  const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) throw std::runtime_error("cannot create " + log_.string());
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(null_in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::setpgid(0, 0);
    // A test process that dies without unwinding takes its daemons along.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(null_in);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

DaemonProcess::~DaemonProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!daemon_exited(pid_)) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string DaemonProcess::wait_for_log(std::string_view text, std::string_view what) const {
  const auto deadline = wait_deadline();
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // The log is read before the exit check, so text that is already there counts even when the
    // program has ended since.
    std::string log = daemon_log_text(log_);
    if (log.find(text) != std::string::npos) return log;
    int status = 0;
    if (std::chrono::steady_clock::now() >= until || ::waitpid(pid_, &status, WNOHANG) == pid_) {
      throw WaitTimedOut(std::string(what) + " (its output: " + log + ")", deadline);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

std::filesystem::path write_bus_config(const std::filesystem::path& folder) {
  const auto config = folder / "bus.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon starts. unix:dir= lets the bus choose the socket's name, so the address is known only
  // from what it prints.
  std::ofstream(config) << "<busconfig><type>system</type><listen>unix:dir=" << folder.string()
                        << "</listen><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>";
  return config;
}

std::filesystem::path write_avahi_config(const std::filesystem::path& folder) {
  const auto config = folder / "avahi-daemon.conf";
  std::ofstream(config) << "[server]\nhost-name=tx-discovery-test\nuse-ipv4=yes\nuse-ipv6=no\n"
                           "allow-interfaces=lo\nenable-dbus=yes\n"
                           "[wide-area]\nenable-wide-area=no\n"
                           "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
  return config;
}

// DaemonProcess checks only the first word, unshare, so the programs behind it are checked here.
// unshare and then sh replace themselves through exec, so the process that DaemonProcess signals
// ends up being avahi-daemon itself.
std::vector<std::string> namespaced_avahi_command(const std::filesystem::path& folder) {
  require_program("avahi-daemon");
  require_program("ip");
  if (::geteuid() != 0) throw std::runtime_error("a network namespace of the test's own needs root");
  // A private /run keeps its pid file and socket away from any daemon of the
  // machine; multicast on loopback is all it needs.
  return {"unshare", "--net", "--mount", "sh", "-c",
          "mount -t tmpfs tmpfs /run && ip link set lo up && ip link set lo multicast on && "
          "exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f " + write_avahi_config(folder).string()};
}

}  // namespace

TestBus::TestBus(const std::filesystem::path& folder)
    : daemon_({"dbus-daemon", "--nofork", "--nopidfile", "--print-address=1",
               "--config-file=" + write_bus_config(folder).string()},
              folder / "bus.log") {
  const std::string log = daemon_.wait_for_log("guid=", "the test bus's address");
  const auto start = log.find("unix:");
  // Other output before the address is skipped. For "unix:path=/t/s,guid=1f" and a line break,
  // start is 0 and the break is at 22, so 22 characters are kept; without a break the rest of the
  // log is taken.
  address_ = log.substr(start, log.find('\n', start) - start);
}

NamespacedAvahi::NamespacedAvahi(const std::filesystem::path& folder, const std::string& bus_address)
    : daemon_(namespaced_avahi_command(folder), folder / "avahi.log", {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address}) {
  daemon_.wait_for_log("Server startup complete", "avahi-daemon to start in its namespace");
}

}  // namespace tx::test
