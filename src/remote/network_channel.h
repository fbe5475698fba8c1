// Lists handed between pieces of discovery work. The receiving side waits
// with a deadline and learns when every sender is gone; a send after the
// receiver has gone is dropped, so late work needs no one to collect it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "remote/network_records.h"

namespace tx::remote {

using NetworkList = std::vector<NetworkResource>;

namespace detail {
struct ListChannelState {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<NetworkList> lists;
  int senders = 0;
  bool receiver_gone = false;
};
}  // namespace detail

// Each copy counts as one more sender; the last one destroyed tells a waiting
// receiver that nothing more can come.
class ListSender {
 public:
  explicit ListSender(std::shared_ptr<detail::ListChannelState> state);
  ListSender(const ListSender& other);
  ListSender& operator=(const ListSender&) = delete;
  ~ListSender();

  // False, and the list dropped, when the receiver has gone.
  bool send(NetworkList list) const;

 private:
  std::shared_ptr<detail::ListChannelState> state_;
};

class ListReceiver {
 public:
  ListReceiver() : state_(std::make_shared<detail::ListChannelState>()) {}
  ListReceiver(const ListReceiver&) = delete;
  ListReceiver& operator=(const ListReceiver&) = delete;
  ~ListReceiver();

  // One more sending end.
  ListSender sender() const { return ListSender(state_); }

  // The next list; none when the deadline passes first or every sender is
  // gone with nothing left to take.
  std::optional<NetworkList> receive_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<detail::ListChannelState> state_;
};

}  // namespace tx::remote
