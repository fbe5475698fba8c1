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
#include "test_support/private_bus.h"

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

// Answers Inhibit with one end of a pipe and tells whether the application
// still holds the other end.
class FakeLoginManager {
 public:
  explicit FakeLoginManager(std::string address)
      : service_(std::move(address), "org.freedesktop.login1", "/org/freedesktop/login1",
                 kManagerXml, [this](const char*, GVariant* parameters,
                                     GDBusMethodInvocation* invocation) {
                   inhibit(parameters, invocation);
                 }) {}
  ~FakeLoginManager() {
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
    g_dbus_connection_emit_signal(service_.connection(), nullptr, "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "PrepareForShutdown",
                                  g_variant_new("(b)", TRUE), nullptr);
    g_dbus_connection_flush_sync(service_.connection(), nullptr, nullptr);
  }

 private:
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

  std::mutex mutex_;
  std::vector<std::string> last_inhibit_;
  std::vector<int> held_ends_;
  ::tx::test::BusStandIn service_;  // last: it calls inhibit() until it is gone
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
  ::tx::test::PrivateBus bus_;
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
    while (registry_.close_state() != operations::AppCloseState::Closing) {
      std::this_thread::yield();
    }
    copy->release();
    stopped = true;
  });
  login.announce_shutdown();
  EXPECT_TRUE(run_main_until(
      [&] { return registry_.close_state() == operations::AppCloseState::SessionEnded; }));
  worker.join();
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(login.inhibitor_held());
  EXPECT_TRUE(shell().simulate_close_request("main"));  // every close passes now
}

}  // namespace
}  // namespace tx::app::lifecycle::test
