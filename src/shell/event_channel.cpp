/*
 * Binds a channel to its shell and window; the shell is kept as a plain pointer, so it must
 * outlive the channel.
 */
#include "shell/event_channel.h"

namespace tx::shell {

EventChannel::EventChannel(Shell& shell, std::string window, std::uint32_t id)
    : shell_(&shell),
      window_(std::move(window)),
      id_(id),
      next_index_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

}  // namespace tx::shell
