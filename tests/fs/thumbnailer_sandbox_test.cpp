// What a desktop thumbnailer can reach from its sandbox: the session's Unix
// sockets under $XDG_RUNTIME_DIR and $HOME are out of sight, and its
// environment names no D-Bus address, while it still makes its picture.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fs/thumbnails.h"
#include "test_support/environment_override.h"
#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"

namespace tx::fs {
namespace thumbnailer_sandbox_test {
namespace stdfs = std::filesystem;

// A 4 x 2 green PNG.
constexpr char kPictureBase64[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAQAAAACAQMAAABFZu8gAAAAA1BMVEUAgACc+aWRAAAADElEQVQI12NgYGAAAAAEAAEnNCcKAAAAAElFTkSuQmCC";

// A Unix socket listening at a path, as a session bus or an agent would.
class Listener {
 public:
  explicit Listener(const stdfs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(::listen(fd_, 16), 0) << path;
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The connections made so far and not yet counted; a connect completes
  // into the backlog, so the caller never waits.
  int connections() {
    int count = 0;
    for (int peer; (peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++count) ::close(peer);
    return count;
  }

 private:
  int fd_;
};

TEST(ThumbnailerSandbox, ReachesNoSocketOfTheSessionYetMakesItsPicture) {
  test::TempDir temp;
  const stdfs::path home = temp.path() / "home", runtime = temp.path() / "runtime";
  stdfs::create_directories(home / "bin");
  stdfs::create_directories(home / ".local/share/thumbnailers");
  stdfs::create_directories(runtime);
  Listener bus(runtime / "bus");
  Listener agent(home / "agent.sock");
  test::EnvironmentOverride home_variable("HOME", home.string());
  test::EnvironmentOverride runtime_variable("XDG_RUNTIME_DIR", runtime.string());
  test::EnvironmentOverride bus_address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "bus").string());
  test::EnvironmentOverride data_home("XDG_DATA_HOME", (home / ".local/share").string());
  test::EnvironmentOverride data_dirs("XDG_DATA_DIRS", (temp.path() / "none").string());
  test::EnvironmentOverride cache_home("XDG_CACHE_HOME", (temp.path() / "cache").string());

  // Tries every socket it knows of, stops when it is given a bus address,
  // and otherwise pictures its input. It lives in the user's home, which the
  // sandbox replaces with an empty folder: it is mounted on its own.
  const auto script = home / "bin/thumbnail.sh";
  std::ofstream(script) << "#!/bin/sh\n"
                        << "perl -MSocket -e 'for my $p (@ARGV) { my $s; socket($s, PF_UNIX, SOCK_STREAM, 0) && "
                        << "connect($s, pack_sockaddr_un($p)) }' '" << (runtime / "bus").string() << "' '"
                        << (home / "agent.sock").string() << "' \"$XDG_RUNTIME_DIR/bus\" \"$1\"\n"
                        << "[ -z \"$DBUS_SESSION_BUS_ADDRESS\" ] || exit 3\n"
                        << "base64 -d \"$1\" > \"$2\"\n";
  ::chmod(script.c_str(), 0755);
  std::ofstream(home / ".local/share/thumbnailers/text.thumbnailer")
      << "[Thumbnailer Entry]\nExec=" << script.string() << " %i %o\nMimeType=text/plain;\n";
  const auto notes = temp.path() / "notes.txt";
  std::ofstream(notes) << kPictureBase64;

  // Outside the sandbox the script does reach both listeners.
  const auto unconfined = test::run_process(script, {notes.string(), (temp.path() / "out.png").string()}, "");
  EXPECT_EQ(unconfined.exit_code, 3);
  ASSERT_EQ(bus.connections(), 2) << "the script's connect does not work here";
  ASSERT_EQ(agent.connections(), 1) << "the script's connect does not work here";

  const auto made = render_system_thumbnail(notes.string(), 64, 64);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(made->starts_with("\xFF\xD8")) << "no JPEG";
  EXPECT_EQ(bus.connections(), 0) << "the thumbnailer reached the session bus";
  EXPECT_EQ(agent.connections(), 0) << "the thumbnailer reached a socket in the home folder";

  // The input's name swapped for a link to the bus after we opened it and
  // before the sandbox is made (by a bwrap in front of the real one): the
  // thumbnailer still reads the file we opened, never the socket.
  const auto wrapper = temp.path() / "wrapper/bwrap";
  stdfs::create_directories(wrapper.parent_path());
  std::ofstream(wrapper) << "#!/bin/sh\n"
                         << "case \"$*\" in *--ro-bind-fd*) mv '" << notes.string() << "' '" << notes.string()
                         << ".opened' && ln -s '" << (runtime / "bus").string() << "' '" << notes.string()
                         << "';; esac\n"
                         << "exec /usr/bin/bwrap \"$@\"\n";
  ::chmod(wrapper.c_str(), 0755);
  test::EnvironmentOverride path("PATH", wrapper.parent_path().string() + ":" + std::getenv("PATH"));
  const auto swapped = render_system_thumbnail(notes.string(), 64, 64);
  ASSERT_TRUE(stdfs::is_symlink(notes)) << "the swap did not happen";
  ASSERT_TRUE(swapped) << swapped.error().text();
  EXPECT_TRUE(swapped->starts_with("\xFF\xD8")) << "no JPEG";
  EXPECT_EQ(bus.connections(), 0) << "the swapped input led the thumbnailer to the session bus";
}

}  // namespace thumbnailer_sandbox_test
}  // namespace tx::fs
