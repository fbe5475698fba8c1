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
  // The callback ignores the method name because the interface above has a single method.
  explicit FakeLoginManager(std::string address)
      : service_(std::move(address), "org.freedesktop.login1", "/org/freedesktop/login1",
                 kManagerXml, [this](const char*, GVariant* parameters,
                                     GDBusMethodInvocation* invocation) {
                   inhibit(parameters, invocation);
                 }) {}
  // Closes the read ends kept by inhibit(). The write ends went to the application with the
  // replies and are its own to close.
  ~FakeLoginManager() {
    for (int fd : held_ends_) close(fd);
  }

  // Every Inhibit call so far: what, who, why, mode.
  std::vector<std::vector<std::string>> inhibits() {
    std::lock_guard lock(mutex_);
    return inhibits_;
  }
  int inhibit_calls(std::string_view mode) {
    std::lock_guard lock(mutex_);
    int count = 0;
    for (const auto& call : inhibits_) count += call[3] == mode ? 1 : 0;
    return count;
  }
  // True while the application keeps the last lock of that mode (the
  // pipe's write end).
  bool held(std::string_view mode) {
    std::lock_guard lock(mutex_);
    // Searches from the newest call back, so an older lock of the same mode that was already
    // dropped does not count. The test and decrement in one expression keeps the unsigned index
    // from wrapping: with two calls it visits 1, then 0.
    for (std::size_t i = inhibits_.size(); i-- > 0;) {
      if (inhibits_[i][3] != mode) continue;
      char byte;
      const ssize_t got = read(held_ends_[i], &byte, 1);
      // Nothing is written into the pipe, so an open write end makes the non-blocking read fail
      // with EAGAIN, while a closed one gives 0, the end of the stream. The result therefore turns
      // false as soon as the last copy of the write end is closed.
      return got < 0 && errno == EAGAIN;
    }
    return false;
  }
  void announce_shutdown(bool starting = true) { announce_from(service_.connection(), starting); }

  // Static and given its connection, so that a test can send the very same signal from a stranger.
  // A null destination makes it a broadcast.
  static void announce_from(GDBusConnection* connection, bool starting) {
    g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "PrepareForShutdown",
                                  g_variant_new("(b)", starting), nullptr);
    // Pushes the signal out before returning; callers start their waiting time right after this.
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  }

 private:
  void inhibit(GVariant* parameters, GDBusMethodInvocation* invocation) {
    // The &s format lends pointers into parameters, with nothing to free. They are copied into
    // strings before the invocation is answered.
    const char *what, *who, *why, *mode;
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    int ends[2];
    // O_NONBLOCK lets held() ask without hanging on an open pipe. O_CLOEXEC keeps child processes
    // from inheriting an end, as a stray copy of the write end would make a dropped lock look
    // held.
    ASSERT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    {
      std::lock_guard lock(mutex_);
      // Both lists grow under one lock, so that entry i of one belongs to entry i of the other;
      // held() depends on it.
      inhibits_.push_back({what, who, why, mode});
      held_ends_.push_back(ends[0]);
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the write end
    // The 0 is the position of the write end in fds, not a descriptor number.
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                            fds);
    // The list owns the write end and closes it when its last reference goes. Without this release
    // the test process would keep the pipe open, and held() would stay true after the application
    // let go.
    g_object_unref(fds);
  }

  // Guards the two lists below, which inhibit() fills while the test asks about them.
  std::mutex mutex_;
  std::vector<std::vector<std::string>> inhibits_;
  std::vector<int> held_ends_;
  ::tx::test::BusStandIn service_;  // last: it calls inhibit() until it is gone
};

class SessionEndOnTheBus : public LifecycleFixture {
 protected:
  // The address has to be in the environment before a test installs the integration, which looks
  // for the system bus there. Member order matters too: the folder exists before the bus that uses
  // it.
  SessionEndOnTheBus() : bus_(bus_folder_.path()) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
  }
  ~SessionEndOnTheBus() override {
    // The application's connection goes before the bus does.
    if (auto* integration = app().states().find<SessionEndIntegration>()) {
      // This body runs before bus_ and the base class with the application are destroyed, which
      // makes it the last moment when both sides still exist. Tests that installed nothing skip
      // it, as find() then gives null.
      integration->inhibitor.reset();
      integration->logout.reset();
    }
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // Runs the main context (signals, the periodic check) until done or the limit.
  bool run_main_until(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the time, so one that is already true returns at once without
    // running the context. Work handled here runs on the test's own thread.
    while (!done()) {
      // Running out of time is a plain false, not a test failure. Tests that expect nothing to
      // happen pass a condition that stays false and use the limit as a fixed waiting time.
      if (std::chrono::steady_clock::now() > deadline) return false;
      // FALSE means do not block: with no event pending the call returns, and the loop can check
      // its condition and deadline again about every 5 ms.
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  tx::test::TempDir bus_folder_;
  ::tx::test::PrivateBus bus_;
};

TEST_F(SessionEndOnTheBus, DelayLockAllTheRunBlockLockWhileWorkRunsAndShutdownWindsDown) {
  ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
  FakeLoginManager login(bus_.address());
  // Written before the installation. The block lock below then gives its reason in German, while
  // the delay lock's text is expected in English all the same.
  std::ofstream(config_.path() / "settings.json") << R"({"state":{"language":"de"}})";
  const auto installed = install_shutdown_integration(app());
  ASSERT_TRUE(installed) << installed.error().text();
  // Checked without running the main context first, so the delay lock has to be taken during the
  // installation itself, and no block lock may exist while there is no work.
  EXPECT_EQ(login.inhibits(),
            (std::vector<std::vector<std::string>>{
                {"shutdown", "Tarvex", "Tarvex saves its session before the system shuts down.",
                 "delay"}}));
  EXPECT_TRUE(login.held("delay"));

  // A paused copy still holds the end of the session.
  auto copy = registry_.admit("copy-1", "copy");
  ASSERT_TRUE(copy);
  registry_.pause_operation("copy-1");
  // Unlike the delay lock, the block lock is waited for with the main context running, since it
  // follows the registry's work over time.
  EXPECT_TRUE(run_main_until([&] { return login.held("block"); }));
  EXPECT_EQ(login.inhibits().back(),
            (std::vector<std::string>{
                "shutdown", "Tarvex",
                "Tarvex hat aktive oder in der Warteschlange befindliche Dateivorgänge.", "block"}));
  copy->release();
  EXPECT_TRUE(run_main_until([&] { return !login.held("block"); }));
  EXPECT_TRUE(login.held("delay"));
  copy = registry_.admit("copy-2", "copy");
  // The count shows that a second lock was requested; held() alone looks at the newest block lock
  // and could not tell a new one from the first.
  EXPECT_TRUE(run_main_until([&] { return login.inhibit_calls("block") == 2 && login.held("block"); }));

  std::atomic<bool> stopped = false;
  // Plays the operation that stops once closing begins. It needs its own thread because the test's
  // thread is busy running the main context, where the shutdown signal is handled.
  std::thread worker([&] {
    while (registry_.close_state() != operations::AppCloseState::Closing) {
      std::this_thread::yield();
    }
    copy->release();
    stopped = true;
  });
  const auto start = std::chrono::steady_clock::now();
  login.announce_shutdown();
  // Both locks have to go: the delay lock so that the shutdown may proceed, the block lock because
  // the work is over.
  EXPECT_TRUE(run_main_until([&] { return !login.held("delay") && !login.held("block"); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  // The worker uses copy and stopped by reference, so it must be finished before either is read
  // further or goes out of scope.
  worker.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(registry_.close_state(), operations::AppCloseState::SessionEnded);
  int flushes = 0;
  for (const auto& event : shell().recorded_events()) {
    if (event.event == "app-session-flush-requested") {
      EXPECT_EQ(event.target, std::optional<std::string>("main"));
      ++flushes;
    }
  }
  // One session end asks the main window to flush twice, the same count that a direct
  // end_session() gives.
  EXPECT_EQ(flushes, 2);
  EXPECT_TRUE(shell().simulate_close_request("main"));  // every close passes now
}

TEST_F(SessionEndOnTheBus, IgnoresTheShutdownSignalOfAnyoneButTheLoginManager) {
  ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
  FakeLoginManager login(bus_.address());
  ::tx::test::BusStandIn stranger(bus_.address(), "org.example.Stranger", "/x",
                                  "<node><interface name='org.example.X'/></node>", [](auto...) {});
  ASSERT_TRUE(install_shutdown_integration(app()));
  // Path, interface, signal name and argument are the real ones; only the sender differs, so a
  // listener that matched on the names alone would end the session here.
  FakeLoginManager::announce_from(stranger.connection(), true);
  // The condition is false throughout, so this simply runs the main context for 300 ms, giving the
  // signal time to arrive. The false result is expected and dropped.
  run_main_until([] { return false; }, 300ms);
  EXPECT_EQ(registry_.close_state(), operations::AppCloseState::Open);
  EXPECT_TRUE(login.held("delay"));

  // A cancelled shutdown from the manager changes nothing either.
  login.announce_shutdown(false);
  run_main_until([] { return false; }, 300ms);
  EXPECT_EQ(registry_.close_state(), operations::AppCloseState::Open);
  // Still the one call from the installation: the cancelled shutdown neither dropped the delay
  // lock nor asked for another.
  EXPECT_EQ(login.inhibit_calls("delay"), 1);
}

// Here Inhibit and CreateMonitor answer with object paths instead of a descriptor, so the tests
// judge the application by the list of calls, not by an open pipe.
constexpr const char* kPortalXml = R"(<node>
  <interface name="org.freedesktop.portal.Inhibit">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="CreateMonitor">
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <method name="QueryEndResponse"><arg type="o" direction="in"/></method>
    <signal name="StateChanged"><arg type="o"/><arg type="a{sv}"/></signal>
  </interface>
</node>)";

// The desktop portal's inhibit interface: records what the application asks
// and announces the session's states to its monitor.
class FakePortal {
 public:
  explicit FakePortal(std::string address)
      : service_(std::move(address), "org.freedesktop.portal.Desktop",
                 "/org/freedesktop/portal/desktop", kPortalXml,
                 [this](const char* method, GVariant* parameters, GDBusMethodInvocation* call) {
                   answer(method, parameters, call);
                 }) {}

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void announce(unsigned state) {
    std::string session;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock and used after it, so that the mutex is not held while the signal is
      // sent and flushed.
      session = session_;
    }
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
    // The state travels as a named entry in a dictionary, next to the session path that tells a
    // monitor the signal is meant for it.
    g_variant_builder_add(&details, "{sv}", "session-state", g_variant_new_uint32(state));
    g_dbus_connection_emit_signal(service_.connection(), nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Inhibit", "StateChanged",
                                  g_variant_new("(oa{sv})", session.c_str(), &details), nullptr);
    g_dbus_connection_flush_sync(service_.connection(), nullptr, nullptr);
  }

 private:
  void answer(std::string_view method, GVariant* parameters, GDBusMethodInvocation* call) {
    std::lock_guard lock(mutex_);
    if (method == "CreateMonitor") {
      const char* token = nullptr;
      GVariant* options = g_variant_get_child_value(parameters, 1);
      // The token is borrowed from options, which is why the session path is put together before
      // options is released.
      g_variant_lookup(options, "session_handle_token", "&s", &token);
      // Builds the path by the portal's convention, from the caller's bus name without its leading
      // colon and with dots as underscores. A sender :1.42 with token t gives a path ending in
      // session/1_42/t, which the caller can work out by itself.
      std::string sender = g_dbus_method_invocation_get_sender(call) + 1;
      for (char& c : sender) c = c == '.' ? '_' : c;
      session_ = "/org/freedesktop/portal/desktop/session/" + sender + "/" + token;
      g_variant_unref(options);
      calls_.push_back("CreateMonitor");
      g_dbus_method_invocation_return_value(call, g_variant_new("(o)", "/org/freedesktop/portal/desktop/request/m"));
    } else if (method == "Inhibit") {
      guint32 flags = 0;
      GVariant* options = nullptr;
      // The null skips the window argument. The @ form hands over a reference to the options,
      // which has to be released below.
      g_variant_get(parameters, "(&su@a{sv})", nullptr, &flags, &options);
      // Stays empty when the options carry no reason, as the lookup leaves the pointer alone if it
      // finds nothing.
      const char* reason = "";
      g_variant_lookup(options, "reason", "&s", &reason);
      calls_.push_back("Inhibit " + std::to_string(flags) + " " + reason);
      g_variant_unref(options);
      g_dbus_method_invocation_return_value(call, g_variant_new("(o)", "/org/freedesktop/portal/desktop/request/i"));
    } else {
      const char* session = nullptr;
      g_variant_get(parameters, "(&o)", &session);
      // QueryEndResponse is the one method left here. The suffix records whether the caller named
      // the session that CreateMonitor set up, so a reply for another session fails the comparison
      // in the test.
      calls_.push_back(std::string(method) + (session == session_ ? " (own session)" : " (other)"));
      g_dbus_method_invocation_return_value(call, nullptr);
    }
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::string session_;
  ::tx::test::BusStandIn service_;
};

TEST_F(SessionEndOnTheBus, TheDesktopPortalHoldsTheLogoutWhileWorkRunsAndEndsTheSession) {
  ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
  // The portal is looked up on the session bus, so this variable points to the private bus as
  // well. No login manager stands on it in this test, and the installation is still expected to
  // succeed.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  FakePortal portal(bus_.address());
  // Admitted before the installation, so the request to hold the logout is already among the calls
  // when it returns. No settings are stored, hence the English reason.
  auto copy = registry_.admit("copy-1", "copy");
  ASSERT_TRUE(install_shutdown_integration(app()));
  EXPECT_EQ(portal.calls(), (std::vector<std::string>{
                                "CreateMonitor", "Inhibit 1 Tarvex has active or queued file operations."}));

  portal.announce(2);  // the session asks to end
  EXPECT_TRUE(run_main_until([&] { return portal.calls().size() == 3; }));
  EXPECT_EQ(portal.calls().back(), "QueryEndResponse (own session)");
  // Being asked whether the session may end brings one flush request and an answer, but the
  // registry stays open, since the logout can still be called off. Only the next state starts the
  // closing.
  EXPECT_EQ(shell().recorded_events().size(), 1u);
  EXPECT_EQ(shell().recorded_events().front().event, "app-session-flush-requested");
  EXPECT_EQ(registry_.close_state(), operations::AppCloseState::Open);

  // Lets go of the copy once closing begins, from its own thread, as this one runs the main
  // context.
  std::thread worker([&] {
    while (registry_.close_state() != operations::AppCloseState::Closing) std::this_thread::yield();
    copy->release();
  });
  portal.announce(3);  // it ends
  EXPECT_TRUE(run_main_until(
      [&] { return registry_.close_state() == operations::AppCloseState::SessionEnded; }));
  worker.join();
  // The environment belongs to the whole process, so the address is taken back before later tests
  // run.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace tx::app::lifecycle::test
