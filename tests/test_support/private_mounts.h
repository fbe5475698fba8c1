// Runs a piece of a test in a child process with a private mount namespace,
// so it can mount file systems (a tmpfs, a read-only one) that nobody else
// sees and that vanish with the child. Needs root (or CAP_SYS_ADMIN); the
// caller skips the test when the namespace cannot be made.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace tx::test {

// Mounts a fresh tmpfs of `size` ("4m", "256k") over `folder`; false when
// the system refuses.
inline bool mount_tmpfs(const std::filesystem::path& folder, bool read_only = false,
                        const std::string& size = "4m") {
  const std::string options = "size=" + size;
  return ::mount("tx-test", folder.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, options.c_str()) == 0;
}

// Makes `from` visible at `to` too (created first); false when refused.
inline bool bind_mount(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ignored;
  std::filesystem::create_directories(to, ignored);
  return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// The text `body` answers in a forked child (the empty text when the
// scenario held), or none when the child could not get a mount namespace of
// its own. The child exits when the body is done and never returns into the
// test framework; a body that throws or a child that dies answers a failure.
inline std::optional<std::string> in_private_mounts(const std::function<std::string()>& body) {
  int channel[2];
  if (::pipe(channel) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    std::string answer = "\x01";
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      try {
        answer = body();
      } catch (const std::exception& error) {
        answer = std::string("the scenario threw: ") + error.what();
      }
    }
    for (std::size_t sent = 0; sent < answer.size();) {
      const ssize_t wrote = ::write(channel[1], answer.data() + sent, answer.size() - sent);
      if (wrote <= 0) break;
      sent += static_cast<std::size_t>(wrote);
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, got);
  ::close(channel[0]);
  int status = 0;
  if (child < 0) return std::nullopt;
  ::waitpid(child, &status, 0);
  if (answer == "\x01") return std::nullopt;
  // A child that died before it answered must not read as one that held.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the scenario's process ended abnormally (status " + std::to_string(status) + "): " + answer;
  }
  return answer;
}

}  // namespace tx::test
