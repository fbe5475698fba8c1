/*
 * Sender and receiver handles share one reference-counted state: a mutex-guarded queue of lists. A
 * send queues its list and wakes the receiver, which takes lists in arrival order. The sender
 * count and the receiver-gone flag let each end notice that the other has left.
 */
#include "remote/network_channel.h"

namespace tx::remote {

ListSender::ListSender(std::shared_ptr<detail::ListChannelState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

ListSender::ListSender(const ListSender& other) : ListSender(other.state_) {}

ListSender::~ListSender() {
  bool last = false;
  {
    std::lock_guard lock(state_->mutex);
    last = --state_->senders == 0;
  }
  // The lock is released first so the woken receiver need not wait for it; state_ still keeps the
  // condition variable alive.
  if (last) state_->arrived.notify_all();
}

bool ListSender::send(NetworkList list) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return false;
    state_->lists.push_back(std::move(list));
  }
  state_->arrived.notify_all();
  return true;
}

ListReceiver::~ListReceiver() {
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  state_->lists.clear();  // nobody will take them
}

std::optional<NetworkList> ListReceiver::receive_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  state_->arrived.wait_until(lock, deadline,
                             [&] { return !state_->lists.empty() || state_->senders == 0; });
  // Lists queued before the last sender left are still handed out.
  if (state_->lists.empty()) return std::nullopt;
  NetworkList list = std::move(state_->lists.front());
  state_->lists.pop_front();
  return list;
}

}  // namespace tx::remote
