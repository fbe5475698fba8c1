/*
 * Gives tests a message bus of their own and services that answer on it. PrivateBus starts a
 * dbus-daemon as a child process, reads the address it prints and stops it when destroyed.
 * BusStandIn connects to such an address from a thread of its own, registers an object, asks for a
 * name and hands incoming method calls to the test's handler. Its constructor waits until that
 * setup has ended, well or badly, so the bus has to be running first.
 */
#include "test_support/private_bus.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace tx::test {

PrivateBus::PrivateBus(const std::filesystem::path& folder) {
  const std::filesystem::path config = folder / "bus.conf";
  std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << folder.string()
                        << "</listen><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                           "</busconfig>";
  const std::string config_arg = "--config-file=" + config.string();
  const char* argv[] = {"dbus-daemon", "--nofork", "--print-address=1", "--nopidfile",
                        config_arg.c_str(), nullptr};
  int out = -1;
  // DO_NOT_REAP_CHILD, together with --nofork above, keeps pid_ the daemon's own, a direct child
  // that the destructor can signal and wait for.
  if (!g_spawn_async_with_pipes(
          nullptr, const_cast<char**>(argv), nullptr,
          static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
          nullptr, &pid_, nullptr, &out, nullptr, nullptr)) {
    return;
  }
  char buffer[512];
  // A pipe may deliver the address in pieces, so reading goes on until a newline or the end of
  // output.
  for (ssize_t got; (got = read(out, buffer, sizeof buffer)) > 0;) {
    address_.append(buffer, static_cast<std::size_t>(got));
    if (address_.find('\n') != std::string::npos) break;
  }
  close(out);
  address_ = address_.substr(0, address_.find('\n'));
}

PrivateBus::~PrivateBus() {
  // With pid 0, kill would signal the test's own process group.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  g_spawn_close_pid(pid_);
}

BusStandIn::BusStandIn(std::string address, std::string name, std::string path, std::string xml,
                       MethodHandler on_call)
    : address_(std::move(address)),
      name_(std::move(name)),
      path_(std::move(path)),
      xml_(std::move(xml)),
      on_call_(std::move(on_call)) {
  thread_ = std::thread([this] { serve(); });
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return started_; });
}

BusStandIn::~BusStandIn() {
  g_main_loop_quit(loop_);
  thread_.join();
}

void BusStandIn::serve() {
  GMainContext* context = g_main_context_new();
  // Pushed before the object is registered, because GDBus delivers calls in the context that is
  // the thread's default at that moment.
  g_main_context_push_thread_default(context);
  loop_ = g_main_loop_new(context, FALSE);
  bus_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const char*, const char*, const char*, const char* method,
         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        // Runs on the serving thread, so state the handler shares with the test needs its own
        // locking.
        static_cast<BusStandIn*>(self)->on_call_(method, parameters, invocation);
      },
      nullptr, nullptr, {}};
  bool owned = false;
  if (bus_ && node) {
    // Only the first interface in the XML is served.
    g_dbus_connection_register_object(bus_, path_.c_str(), node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name_.c_str(), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    owned = reply != nullptr;
    if (reply) g_variant_unref(reply);
  }
  {
    // Set after a failed setup too; otherwise the constructor would wait forever.
    std::lock_guard lock(mutex_);
    owns_name_ = owned;
    started_ = true;
  }
  ready_.notify_all();
  if (bus_) g_main_loop_run(loop_);
  if (node) g_dbus_node_info_unref(node);
  if (bus_) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace tx::test
