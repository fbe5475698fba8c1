// The one-shot channel between a viewer's waiting request and the main
// window's answer. The waiting side holds no thread: it awaits a timer that
// the answer cancels. Every touch of the timer happens under the slot's
// mutex, so an answer that comes before the wait begins is seen at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tx::viewers {

struct ViewerAnswer {
  enum class Kind : std::uint8_t {
    Value,   // text holds the JSON of the answered value
    Error,   // text holds the main window's error text
    Closed,  // the request was dropped without an answer
  };
  Kind kind = Kind::Closed;
  std::string text;
  friend bool operator==(const ViewerAnswer&, const ViewerAnswer&) = default;
};

class ViewerReplySlot {
 public:
  explicit ViewerReplySlot(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}

  // The first answer counts; later ones, and any after the waiter finished, are dropped.
  void deliver(ViewerAnswer answer) {
    std::lock_guard lock(mutex_);
    if (answer_ || finished_) return;
    answer_ = std::move(answer);
    timer_.cancel();
  }

  // Completes when an answer is there or `limit` has passed, whichever is first.
  template <class Token>
  auto async_wait(std::chrono::steady_clock::duration limit, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, limit](auto handler) {
          std::lock_guard lock(mutex_);
          if (answer_) {
            auto executor = boost::asio::get_associated_executor(handler, timer_.get_executor());
            boost::asio::post(executor, [handler = std::move(handler)]() mutable {
              std::move(handler)(boost::system::error_code{});
            });
            return;
          }
          timer_.expires_after(limit);
          timer_.async_wait(std::move(handler));
        },
        token);
  }

  // Ends the wait: the answer if one came (nothing means the time ran out).
  std::optional<ViewerAnswer> finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    return std::move(answer_);
  }

 private:
  std::mutex mutex_;
  std::optional<ViewerAnswer> answer_;
  bool finished_ = false;
  boost::asio::steady_timer timer_;
};

// The answering end, owned by the pending-request table. Dropped without an
// answer, it tells the waiter that the request was closed.
class ViewerReplySender {
 public:
  explicit ViewerReplySender(std::shared_ptr<ViewerReplySlot> slot) : slot_(std::move(slot)) {}
  ViewerReplySender(ViewerReplySender&&) noexcept = default;
  ViewerReplySender& operator=(ViewerReplySender&& other) noexcept {
    close();
    slot_ = std::move(other.slot_);
    return *this;
  }
  ViewerReplySender(const ViewerReplySender&) = delete;
  ViewerReplySender& operator=(const ViewerReplySender&) = delete;
  ~ViewerReplySender() { close(); }

  void send(ViewerAnswer answer) {
    if (auto slot = std::move(slot_)) slot->deliver(std::move(answer));
  }

 private:
  void close() {
    if (auto slot = std::move(slot_)) slot->deliver(ViewerAnswer{ViewerAnswer::Kind::Closed, {}});
  }
  std::shared_ptr<ViewerReplySlot> slot_;
};

}  // namespace tx::viewers
