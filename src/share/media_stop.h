// The stop that ends a media share's discovery and event tasks: raised once
// by the share's server when it stops, read and listened to by the tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tx::share {

class MediaStop : public std::enable_shared_from_this<MediaStop> {
 public:
  // Ends a listening when destroyed; its function is then never called again.
  class Listener {
   public:
    Listener() = default;
    Listener(std::weak_ptr<MediaStop> stop, std::uint64_t id) : stop_(std::move(stop)), id_(id) {}
    Listener(Listener&& other) noexcept : stop_(std::move(other.stop_)), id_(other.id_) { other.id_ = 0; }
    Listener& operator=(Listener&&) = delete;
    ~Listener();

   private:
    std::weak_ptr<MediaStop> stop_;
    std::uint64_t id_ = 0;
  };

  static std::shared_ptr<MediaStop> make() { return std::shared_ptr<MediaStop>(new MediaStop()); }

  // Idempotent; callable from any thread. Listeners run on the raising thread.
  void raise();
  bool raised() const;
  // `fn` runs once when the stop is raised, at once on this thread when it
  // already is. It must not destroy its own listener.
  Listener on_raise(std::function<void()> fn);

 private:
  MediaStop() = default;
  mutable std::mutex lock_;
  bool raised_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> listeners_;
  friend class Listener;
};

}  // namespace tx::share
