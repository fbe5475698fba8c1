/*
 * Hands work to the main thread and suspends the awaiting coroutine until a result comes back. The
 * coroutine's completion handler goes into a sender shared with the closure given to the shell,
 * which runs the work and sends its result. Whichever comes first, a result, a refusal or the loss
 * of the last share, resumes the coroutine.
 */
#include "core/main_thread_call.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <mutex>
#include <optional>

namespace tx::core {
namespace {

// The sending end of a one-shot channel: the first result wins, and a
// sender dropped without a result closes the channel.
template <class Handler, class Executor>
class OneShotSender {
 public:
  OneShotSender(Handler handler, Executor executor)
      : handler_(std::move(handler)), executor_(std::move(executor)) {}
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { send(fail_text(ErrorKind::Io, "channel closed")); }

  void send(Result<void> result) {
    // Taking the handler out under the lock leaves handler_ empty, so a later send, the
    // destructor's included, returns without resuming the coroutine twice.
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      handler.emplace(std::move(*handler_));
      handler_.reset();
    }
    // The waiting task resumes on its own executor, never on the main thread.
    auto executor = boost::asio::get_associated_executor(*handler, executor_);
    boost::asio::post(executor, [handler = std::move(*handler), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  }

 private:
  std::mutex mutex_;
  std::optional<Handler> handler_;
  Executor executor_;
};

}  // namespace

Task<Result<void>> run_on_main_thread(shell::Shell& shell, std::function<Result<void>()> work) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto initiate = [&shell, executor](auto handler, std::function<Result<void>()> task) {
    using Sender = OneShotSender<decltype(handler), decltype(executor)>;
    // This local share outlives a refused hand-over: even if the shell has already destroyed the
    // closure, its error is sent before the destructor can report "channel closed".
    auto sender = std::make_shared<Sender>(std::move(handler), executor);
    if (Result<void> posted = shell.run_on_main_thread(
            [sender, task = std::move(task)] { sender->send(task()); });
        !posted) {
      sender->send(std::move(posted));
    }
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                 void(Result<void>)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(work));
}

}  // namespace tx::core
