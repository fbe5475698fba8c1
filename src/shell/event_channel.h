// A page-created channel through which one command streams messages back to
// the calling window (download progress, for one). The page passes the
// channel as an argument, {"id": N}, and receives each message as the event
// "channel-message" with the payload {"id": N, "index": I, "message": M}: the
// index counts from 0 per channel so the page can restore the order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "json/record.h"
#include "shell/shell.h"

namespace tx::shell {

inline constexpr std::string_view kChannelMessageEvent = "channel-message";

// The argument form of a channel.
struct ChannelArgument {
  std::uint32_t id = 0;
};

class EventChannel {
 public:
  EventChannel(Shell& shell, std::string window, std::uint32_t id);

  // Sends one message (JSON text, kept byte for byte). False when the window
  // is gone; a message that cannot be delivered is simply lost.
  bool send(std::string_view message_json) const;

  std::uint32_t id() const { return id_; }
  const std::string& window() const { return window_; }

 private:
  Shell* shell_;
  std::string window_;
  std::uint32_t id_;
  // Shared by copies, so every message of the channel gets its own index.
  std::shared_ptr<std::atomic<std::uint64_t>> next_index_;
};

}  // namespace tx::shell

template <>
struct tx::json::RecordTraits<tx::shell::ChannelArgument> {
  static constexpr std::string_view name = "ChannelArgument";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{required("id", &tx::shell::ChannelArgument::id)};
};
