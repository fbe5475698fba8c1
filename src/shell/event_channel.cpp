#include "shell/event_channel.h"

#include <fmt/format.h>

namespace tx::shell {

EventChannel::EventChannel(Shell& shell, std::string window, std::uint32_t id)
    : shell_(&shell),
      window_(std::move(window)),
      id_(id),
      next_index_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

bool EventChannel::send(std::string_view message_json) const {
  if (!shell_->has_window(window_)) return false;
  const std::uint64_t index = next_index_->fetch_add(1);
  shell_->emit(kChannelMessageEvent,
               fmt::format(R"({{"id":{},"index":{},"message":{}}})", id_, index, message_json),
               window_);
  return true;
}

}  // namespace tx::shell
