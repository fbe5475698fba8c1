// The shared inotify instance and its reader thread.
//
// Events are read in batches and handed to each subscriber that holds the
// event's watch; a subscriber's events of one read go to it in one call.
// Deliveries run without the instance's lock, so a subscriber may add and
// remove watches, and any other subscription may start or end, meanwhile.
// The only wait is an ending subscription's for a delivery to itself.
#include "platform/shared_inotify.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/file_handle.h"

namespace tx::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long a subscriber's IN_MOVED_FROM waits for its IN_MOVED_TO. Both are
// queued by the same rename, so the partner is at most a few microseconds
// behind; only an item that left the subscriber's folders waits this long.
constexpr auto kMovePartnerWait = std::chrono::milliseconds(10);

constexpr std::size_t kReadBufferBytes = 64 * 1024;

}  // namespace

class SharedInotify {
 public:
  // The running instance, or a new one when none runs.
  static Result<std::shared_ptr<SharedInotify>> acquire() {
    static std::mutex mutex;
    static std::weak_ptr<SharedInotify> running;
    std::lock_guard lock(mutex);
    if (auto current = running.lock()) return current;
    FileHandle inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify.valid()) return fail_errno(errno);
    FileHandle wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake.valid()) return fail_errno(errno);
    auto created = std::make_shared<SharedInotify>(std::move(inotify), std::move(wake));
    try {
      created->thread_ = std::thread([raw = created.get()] { raw->run(); });
    } catch (const std::system_error& error) {
      return fail_errno(error.code().value());
    }
    ::pthread_setname_np(created->thread_.native_handle(), "tx-dir-watch");
    running = created;
    return created;
  }

  SharedInotify(FileHandle inotify, FileHandle wake) : inotify_(std::move(inotify)), wake_(std::move(wake)) {}

  // Runs when the last subscription has ended, so no delivery is under way.
  ~SharedInotify() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }

  SharedInotify(const SharedInotify&) = delete;
  SharedInotify& operator=(const SharedInotify&) = delete;

  std::uint64_t subscribe(InotifySubscriber& subscriber) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    subscriptions_.emplace(id, Subscription{&subscriber, std::nullopt});
    return id;
  }

  void unsubscribe(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    subscriptions_.erase(id);
    for (auto held = holders_.begin(); held != holders_.end();) {
      if (let_go_locked(held->first, held->second, id))
        held = holders_.erase(held);
      else
        ++held;
    }
    delivered_.wait(lock, [&] { return delivering_ != id; });
  }

  Result<int> add_watch(std::uint64_t id, const std::string& path, std::uint32_t mask) {
    std::lock_guard lock(mutex_);
    // A subscriber whose end has begun, adding a watch from its last delivery.
    if (!subscriptions_.contains(id)) return fail_text(ErrorKind::Cancelled, "the watch has ended");
    const int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), mask);
    if (wd < 0) return fail_errno(errno, path);
    auto& ids = holders_[wd];
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    return wd;
  }

  void remove_watch(std::uint64_t id, int wd) {
    std::lock_guard lock(mutex_);
    const auto held = holders_.find(wd);
    if (held != holders_.end() && let_go_locked(wd, held->second, id)) holders_.erase(held);
  }

 private:
  struct Subscription {
    InotifySubscriber* subscriber = nullptr;
    // When its move stops waiting for a partner.
    std::optional<Clock::time_point> settle_at;
  };
  using Events = std::vector<const inotify_event*>;

  // With the lock held: drops the subscription from a watch's holders and
  // removes the kernel's watch once nobody holds it; whether it went.
  bool let_go_locked(int wd, std::vector<std::uint64_t>& ids, std::uint64_t id) {
    std::erase(ids, id);
    if (!ids.empty()) return false;
    ::inotify_rm_watch(inotify_.get(), wd);
    return true;
  }

  void run() {
    struct alignas(inotify_event) Buffer {
      char bytes[kReadBufferBytes];
    };
    const auto buffer = std::make_unique<Buffer>();
    for (;;) {
      pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, poll_timeout_ms());
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[1].revents != 0) return;
      if (ready == 0) {
        settle_moves_due(Clock::now());
        continue;
      }
      if ((fds[0].revents & POLLIN) == 0) return;  // the inotify descriptor failed
      const auto read_at = Clock::now();
      const ssize_t length = ::read(inotify_.get(), buffer->bytes, sizeof buffer->bytes);
      if (length < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (length <= 0) return;
      deliver(buffer->bytes, static_cast<std::size_t>(length), read_at);
      // A read begun after a move's wait ended would have held its partner;
      // a busy queue thus settles moves as an idle one does.
      settle_moves_due(read_at);
    }
  }

  // Until the earliest waiting move is due; none waiting, no limit.
  int poll_timeout_ms() {
    std::lock_guard lock(mutex_);
    std::optional<Clock::time_point> earliest;
    for (const auto& [id, subscription] : subscriptions_) {
      if (subscription.settle_at && (!earliest || *subscription.settle_at < *earliest))
        earliest = subscription.settle_at;
    }
    if (!earliest) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*earliest - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  }

  void deliver(const char* bytes, std::size_t length, Clock::time_point read_at) {
    // Each subscriber's events in the kernel's order; subscribers in the
    // order of their first event.
    std::vector<std::pair<std::uint64_t, Events>> batches;
    std::unordered_map<std::uint64_t, std::size_t> batch_of;
    const auto add = [&](std::uint64_t id, const inotify_event* event) {
      const auto [at, added] = batch_of.try_emplace(id, batches.size());
      if (added) batches.emplace_back(id, Events{});
      batches[at->second].second.push_back(event);
    };
    {
      std::lock_guard lock(mutex_);
      for (std::size_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(bytes + at);
        at += sizeof(inotify_event) + event->len;
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          for (const auto& [id, subscription] : subscriptions_) add(id, event);
          continue;
        }
        const auto held = holders_.find(event->wd);
        if (held == holders_.end()) continue;  // a watch already let go
        for (const std::uint64_t id : held->second) add(id, event);
        // The kernel dropped the watch: its folder is gone.
        if ((event->mask & IN_IGNORED) != 0) holders_.erase(held);
      }
    }
    for (const auto& [id, events] : batches) {
      InotifySubscriber* subscriber = begin_delivery(id);
      if (subscriber == nullptr) continue;
      const bool waiting = subscriber->receive(events);
      end_delivery(id, waiting ? std::optional(read_at + kMovePartnerWait) : std::nullopt);
    }
  }

  void settle_moves_due(Clock::time_point now) {
    std::vector<std::uint64_t> due;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, subscription] : subscriptions_) {
        if (subscription.settle_at && *subscription.settle_at <= now) due.push_back(id);
      }
    }
    for (const std::uint64_t id : due) {
      InotifySubscriber* subscriber = begin_delivery(id);
      if (subscriber == nullptr) continue;
      subscriber->settle_move();
      end_delivery(id, std::nullopt);
    }
  }

  // The subscriber, marked as being delivered to so that its end waits;
  // null once its end has begun.
  InotifySubscriber* begin_delivery(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto found = subscriptions_.find(id);
    if (found == subscriptions_.end()) return nullptr;
    delivering_ = id;
    return found->second.subscriber;
  }

  void end_delivery(std::uint64_t id, std::optional<Clock::time_point> settle_at) {
    {
      std::lock_guard lock(mutex_);
      delivering_ = 0;
      if (const auto found = subscriptions_.find(id); found != subscriptions_.end())
        found->second.settle_at = settle_at;
    }
    delivered_.notify_all();
  }

  FileHandle inotify_;
  FileHandle wake_;  // tells the thread to end
  std::mutex mutex_;  // everything below but the thread
  std::condition_variable delivered_;
  std::uint64_t next_id_ = 1;
  std::uint64_t delivering_ = 0;  // the subscription being delivered to, 0 for none
  std::map<std::uint64_t, Subscription> subscriptions_;
  std::unordered_map<int, std::vector<std::uint64_t>> holders_;  // by watch descriptor
  std::thread thread_;
};

InotifySubscription::InotifySubscription(std::shared_ptr<SharedInotify> inotify, std::uint64_t id)
    : inotify_(std::move(inotify)), id_(id) {}

InotifySubscription::InotifySubscription(InotifySubscription&& other) noexcept
    : inotify_(std::move(other.inotify_)), id_(std::exchange(other.id_, 0)) {}

InotifySubscription& InotifySubscription::operator=(InotifySubscription&& other) noexcept {
  if (this != &other) {
    end();
    inotify_ = std::move(other.inotify_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Result<int> InotifySubscription::add_watch(const std::string& path, std::uint32_t mask) {
  if (!inotify_) return fail_text(ErrorKind::Cancelled, "the watch has ended");
  return inotify_->add_watch(id_, path, mask);
}

void InotifySubscription::remove_watch(int wd) {
  if (inotify_) inotify_->remove_watch(id_, wd);
}

void InotifySubscription::end() {
  if (!inotify_) return;
  // The reference goes only after the wait: a delivery under way still adds
  // and removes watches through it.
  inotify_->unsubscribe(id_);
  inotify_.reset();
}

Result<InotifySubscription> subscribe_to_inotify(InotifySubscriber& subscriber) {
  auto inotify = TX_TRY(SharedInotify::acquire());
  const std::uint64_t id = inotify->subscribe(subscriber);
  return InotifySubscription(std::move(inotify), id);
}

}  // namespace tx::platform
