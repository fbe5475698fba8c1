/*
 * Runs smbd on a folder tree of its own and points the SMB client of the test process at fresh
 * settings. The constructor of SmbServer creates the folders, writes the configuration, spawns
 * smbd and returns once the port accepts a connection. The same stop() serves a failed start, the
 * destructor and callers that want the server gone in mid-test. SmbClientHome works apart from the
 * server, through HOME alone.
 */
#include "remote/support/smb_server.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "remote/support/network_namespace.h"
#include "test_support/wait_deadline.h"

extern char** environ;

namespace tx::test {
namespace {

constexpr char kSmbd[] = "/usr/sbin/smbd";

// A file that could not be opened is reported here too, because writing to it leaves the stream
// failed.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("could not write " + path.string());
}

std::string server_conf(const std::filesystem::path& root, std::uint16_t port,
                        const std::vector<SmbServer::Share>& shares) {
  const std::string r = root.string();
  // In this text {0} is the root folder and {1} the port. Every folder smbd keeps state in is set
  // below the root, so it shares none with a Samba installed on the machine. Logins with an
  // unknown user name become guest sessions, which the shares below admit.
  std::string conf = fmt::format(R"([global]
  smb ports = {1}
  bind interfaces only = yes
  interfaces = lo
  disable netbios = yes
  server role = standalone server
  map to guest = Bad User
  private dir = {0}/private
  lock directory = {0}/lock
  state directory = {0}/state
  cache directory = {0}/cache
  pid directory = {0}/pid
  ncalrpc dir = {0}/ncalrpc
  log file = {0}/log.%m
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
)",
                                 r, port);
  // A share named docs becomes the section [docs] with the path <root>/shares/docs, and that
  // folder is created here. The name is used unchanged in both places, so it has to suit a section
  // header and a folder name.
  for (const SmbServer::Share& share : shares) {
    std::filesystem::create_directories(root / "shares" / share.name);
    conf += fmt::format("[{}]\n  path = {}/shares/{}\n  guest ok = yes\n{}", share.name, r,
                        share.name, share.printer ? "  printable = yes\n" : "");
  }
  return conf;
}

}  // namespace

SmbServer::SmbServer(std::uint16_t port, const std::vector<Share>& shares) {
  if (::access(kSmbd, X_OK) != 0) throw std::runtime_error("smbd is missing: scripts/setup installs samba");
  const std::filesystem::path root = dir_.path();
  for (const char* folder : {"private", "lock", "state", "cache", "pid", "ncalrpc"})
    std::filesystem::create_directories(root / folder);
  write_file(root / "smb.conf", server_conf(root, port, shares));

  const std::string conf = (root / "smb.conf").string();
  const std::string log_path = (root / "smbd.log").string();
  // smbd ends its whole process group as it stops: it gets one of its own.
  std::vector<std::string> words{kSmbd, "--foreground", "--debug-stdout",
                                 "-s", conf};
  std::vector<char*> arguments;
  for (std::string& word : words) arguments.push_back(word.data());
  arguments.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order they were added: standard error has to be copied after standard
  // output points at the log, or it would go to the test's own output.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // posix_spawn returns the error number itself and 0 on success.
  const int spawned = ::posix_spawn(&pid_, kSmbd, &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("smbd could not be started");
  try {
    wait_for_listener(port);
  } catch (const std::exception& error) {
    // A throwing constructor gets no destructor call, so smbd has to be ended here. Stopping it
    // before log() also brings its last lines into the message.
    stop();
    throw std::runtime_error(std::string(error.what()) + "; smbd wrote: " + log());
  }
}

SmbServer::~SmbServer() { stop(); }

void SmbServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + wait_deadline();
  int status = 0;
  // waitpid gives 0 only while smbd still runs; its end and an error both leave the loop.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // With the pid cleared, a later stop(), such as the destructor's, does nothing and cannot signal
  // a process that got the same number.
  pid_ = -1;
}

std::string SmbServer::log() const {
  std::ifstream in(dir_.path() / "smbd.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// dir_ is declared before home_, so the folder exists before HOME names it and is removed only
// after home_ is gone.
SmbClientHome::SmbClientHome() : home_("HOME", dir_.path().string()) {
  const std::filesystem::path smb = dir_.path() / ".smb";
  std::filesystem::create_directories(smb);
  // The client keeps what it learned (a refused server, for a while) in its
  // cache folders: each test gets fresh ones.
  write_file(smb / "smb.conf", fmt::format(R"([global]
  disable netbios = yes
  cache directory = {0}
  lock directory = {0}
  state directory = {0}
  private dir = {0}
)",
                                           smb.string()));
}

}  // namespace tx::test
