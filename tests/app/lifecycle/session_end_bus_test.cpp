// The session-end integration against a stand-in login manager on a private
// message bus: the delay inhibitor follows the work, and the shutdown signal
// winds the application down.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/lifecycle/lifecycle_fixture.h"
#include "app/lifecycle/session_end_reason.h"

namespace tx::app::lifecycle::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kManagerXml = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
    <signal name="PrepareForShutdown"><arg type="b"/></signal>
  </interface>
</node>)";

// Answers Inhibit with one end of a pipe, on a thread and main context of
// its own, and tells whether the application still holds the other end.
class FakeLoginManager {
 public:
  explicit FakeLoginManager(std::string address) : address_(std::move(address)) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return started_; });
  }
  ~FakeLoginManager() {
    g_main_loop_quit(loop_);
    thread_.join();
    for (int fd : held_ends_) close(fd);
  }

  std::vector<std::string> last_inhibit() {
    std::lock_guard lock(mutex_);
    return last_inhibit_;
  }
  int inhibit_calls() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(held_ends_.size());
  }
  // True while the application keeps its inhibitor (the pipe's write end).
  bool inhibitor_held() {
    std::lock_guard lock(mutex_);
    if (held_ends_.empty()) return false;
    char byte;
    const ssize_t got = read(held_ends_.back(), &byte, 1);
    return got < 0 && errno == EAGAIN;
  }
  void announce_shutdown() {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "PrepareForShutdown",
                                  g_variant_new("(b)", TRUE), nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kManagerXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char*,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
          static_cast<FakeLoginManager*>(self)->inhibit(parameters, invocation);
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/login1", node->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
    {
      std::lock_guard lock(mutex_);
      started_ = true;
    }
    ready_.notify_all();
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(node);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  void inhibit(GVariant* parameters, GDBusMethodInvocation* invocation) {
    const char *what, *who, *why, *mode;
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    {
      std::lock_guard lock(mutex_);
      last_inhibit_ = {what, who, why, mode};
      held_ends_.push_back(ends[0]);
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the write end
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                            fds);
    g_object_unref(fds);
  }

  std::string address_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  std::vector<std::string> last_inhibit_;
  std::vector<int> held_ends_;
};

// A message bus of the test's own: a dbus-daemon on a socket in a
// temporary folder, ended with the test.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& folder) {
    const std::filesystem::path config = folder / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir="
                          << folder.string()
                          << "</listen><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                             "</busconfig>";
    const std::string config_arg = "--config-file=" + config.string();
    const char* argv[] = {"dbus-daemon", "--nofork", "--print-address=1", "--nopidfile",
                          config_arg.c_str(), nullptr};
    int out = -1;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH |
                                                           G_SPAWN_DO_NOT_REAP_CHILD),
                                  nullptr, nullptr, &pid_, nullptr, &out, nullptr, nullptr)) {
      return;
    }
    char buffer[512];
    for (ssize_t got; (got = read(out, buffer, sizeof buffer)) > 0;) {
      address_.append(buffer, static_cast<std::size_t>(got));
      if (address_.find('\n') != std::string::npos) break;
    }
    close(out);
    address_ = address_.substr(0, address_.find('\n'));
  }
  ~PrivateBus() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    g_spawn_close_pid(pid_);
  }
  const std::string& address() const { return address_; }

 private:
  GPid pid_ = 0;
  std::string address_;
};

class SessionEndOnTheBus : public LifecycleFixture {
 protected:
  SessionEndOnTheBus() : bus_(bus_folder_.path()) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
  }
  ~SessionEndOnTheBus() override {
    // The application's connection goes before the bus does.
    if (auto* integration = app().states().find<SessionEndIntegration>()) {
      integration->inhibitor.reset();
    }
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // Runs the main context (signals, the periodic check) until done or 5 s.
  bool run_main_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  tx::test::TempDir bus_folder_;
  PrivateBus bus_;
};

TEST_F(SessionEndOnTheBus, InhibitorFollowsTheWorkAndShutdownWindsTheApplicationDown) {
  ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
  FakeLoginManager login(bus_.address());
  std::ofstream(config_.path() / "settings.json") << R"({"state":{"language":"de"}})";
  auto copy = registry_.admit("copy-1", "copy");
  ASSERT_TRUE(copy);

  const auto installed = install_shutdown_integration(app());
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(login.last_inhibit(),
            (std::vector<std::string>{
                "shutdown", "Tarvex",
                "Tarvex hat aktive oder in der Warteschlange befindliche Dateivorgänge.", "delay"}));
  EXPECT_TRUE(login.inhibitor_held());

  copy->release();  // idle: the inhibitor goes
  EXPECT_TRUE(run_main_until([&] { return !login.inhibitor_held(); }));
  copy = registry_.admit("copy-2", "copy");
  EXPECT_TRUE(run_main_until([&] { return login.inhibit_calls() == 2 && login.inhibitor_held(); }));

  std::atomic<bool> stopped = false;
  std::thread worker([&] {
    while (registry_.close_lifecycle() != operations::CloseLifecycle::Closing) {
      std::this_thread::yield();
    }
    copy->release();
    stopped = true;
  });
  login.announce_shutdown();
  EXPECT_TRUE(run_main_until(
      [&] { return registry_.close_lifecycle() == operations::CloseLifecycle::Ended; }));
  worker.join();
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(login.inhibitor_held());
  EXPECT_TRUE(shell().simulate_close_request("main"));  // every close passes now
}

}  // namespace
}  // namespace tx::app::lifecycle::test
