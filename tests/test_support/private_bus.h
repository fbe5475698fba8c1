// A message bus of a test's own (a dbus-daemon on a socket in a temporary
// folder) and stand-in services on it, each on a thread and main context of
// its own, so the code under test can call them synchronously.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tx::test {

class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& folder);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  GPid pid_ = 0;
  std::string address_;
};

// Owns `name` on the bus at `address` and answers calls to the object at
// `path` (described by `xml`, one interface) through `on_call`.
class BusStandIn {
 public:
  using MethodHandler = std::function<void(const char* method, GVariant* parameters,
                                           GDBusMethodInvocation* invocation)>;
  BusStandIn(std::string address, std::string name, std::string path, std::string xml,
             MethodHandler on_call);
  ~BusStandIn();
  BusStandIn(const BusStandIn&) = delete;
  BusStandIn& operator=(const BusStandIn&) = delete;

  bool owns_name() const { return owns_name_; }
  // For signals; safe from any thread.
  GDBusConnection* connection() const { return bus_; }

 private:
  void serve();

  std::string address_, name_, path_, xml_;
  MethodHandler on_call_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  bool owns_name_ = false;
};

}  // namespace tx::test
