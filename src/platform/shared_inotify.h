// The process's one inotify instance, shared by every directory watcher.
//
// The kernel grants each user few inotify instances
// (fs.inotify.max_user_instances, 128 by default) and every program of the
// user draws on them, so the process takes one, with one reader thread,
// however many folders it watches. Each watcher holds a subscription: its
// watches are added to and removed from the shared instance, and the
// events of a watch reach every subscription that holds it.
#pragma once

#include <sys/inotify.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace tx::platform {

class SharedInotify;

// Where a subscription's events go. Called on the reader thread, one call
// at a time for the whole process, never after its subscription has ended.
class InotifySubscriber {
 public:
  // The events of one read that concern the subscriber's watches, and every
  // queue overflow, in the kernel's order. Returns whether a move waits for
  // its partner: settle_move() follows when no further event of the
  // subscriber came within the wait.
  virtual bool receive(std::span<const inotify_event* const> events) = 0;
  virtual void settle_move() = 0;

 protected:
  ~InotifySubscriber() = default;
};

// One subscriber's share of the instance. The instance and its thread live
// while any subscription does; the first subscription starts them, the last
// one's end stops them.
class InotifySubscription {
 public:
  InotifySubscription() = default;
  InotifySubscription(InotifySubscription&& other) noexcept;
  InotifySubscription& operator=(InotifySubscription&& other) noexcept;
  InotifySubscription(const InotifySubscription&) = delete;
  InotifySubscription& operator=(const InotifySubscription&) = delete;
  ~InotifySubscription() { end(); }

  // Watches a folder for this subscription; the watch descriptor. The kernel
  // keeps one watch, with one event mask, per folder: a folder another
  // subscription already watches gives the same descriptor, so every
  // subscriber asks for the same events. Adding a watch the subscription
  // already holds changes nothing.
  Result<int> add_watch(const std::string& path, std::uint32_t mask);
  // The kernel's watch goes when its last subscription lets it go.
  void remove_watch(int wd);
  // Lets every watch go and waits for a delivery to the subscriber already
  // under way; none follows. Never called from the subscriber's own
  // receive() or settle_move().
  void end();

 private:
  friend Result<InotifySubscription> subscribe_to_inotify(InotifySubscriber& subscriber);
  InotifySubscription(std::shared_ptr<SharedInotify> inotify, std::uint64_t id);

  std::shared_ptr<SharedInotify> inotify_;
  std::uint64_t id_ = 0;
};

// Fails when the instance or its thread cannot be had.
Result<InotifySubscription> subscribe_to_inotify(InotifySubscriber& subscriber);

}  // namespace tx::platform
