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

// The payload of one "channel-message" event.
template <class Message>
struct ChannelMessage {
  std::uint32_t id = 0;
  std::uint64_t index = 0;
  Message message;
};

class EventChannel {
 public:
  EventChannel(Shell& shell, std::string window, std::uint32_t id);

  // Sends one message: a record, or any value the codec writes. False when
  // the window is gone; a message that cannot be delivered is simply lost.
  template <class Message>
  bool send(const Message& message) const {
    if (!shell_->has_window(window_)) return false;
    shell_->emit(kChannelMessageEvent, ChannelMessage<Message>{id_, next_index(), message}, window_);
    return true;
  }

  std::uint32_t id() const { return id_; }
  const std::string& window() const { return window_; }

 private:
  std::uint64_t next_index() const { return next_index_->fetch_add(1); }

  Shell* shell_;
  std::string window_;
  std::uint32_t id_;
  // Shared by copies, so every message of the channel gets its own index.
  std::shared_ptr<std::atomic<std::uint64_t>> next_index_;
};

}  // namespace tx::shell

template <class Message>
struct tx::json::RecordTraits<tx::shell::ChannelMessage<Message>> {
  using R = tx::shell::ChannelMessage<Message>;
  static constexpr std::string_view name = "ChannelMessage";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("index", &R::index),
      required("message", &R::message),
  };
};

template <>
struct tx::json::RecordTraits<tx::shell::ChannelArgument> {
  static constexpr std::string_view name = "ChannelArgument";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{required("id", &tx::shell::ChannelArgument::id)};
};
