// The one-slot channel through which the main thread answers a media-control
// update, and the bounded wait for that answer on the blocking pool.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "base/error.h"

namespace tx::desktop {

inline constexpr auto kMediaControlReplyLimit = std::chrono::seconds(5);

struct MediaControlReplySlot;

// Sends at most one reply; dropped without one, it closes the channel, so
// the wait ends at once instead of at its limit. A reply nobody waits for
// any more is dropped without effect.
class MediaControlReplySender {
 public:
  explicit MediaControlReplySender(std::shared_ptr<MediaControlReplySlot> slot)
      : slot_(std::move(slot)) {}
  ~MediaControlReplySender();
  MediaControlReplySender(MediaControlReplySender&&) = default;
  MediaControlReplySender& operator=(MediaControlReplySender&&) = delete;
  void send(Result<void> reply);

 private:
  std::shared_ptr<MediaControlReplySlot> slot_;
};

class MediaControlReplyReceiver {
 public:
  explicit MediaControlReplyReceiver(std::shared_ptr<MediaControlReplySlot> slot)
      : slot_(std::move(slot)) {}
  ~MediaControlReplyReceiver();
  MediaControlReplyReceiver(MediaControlReplyReceiver&&) = default;
  MediaControlReplyReceiver& operator=(MediaControlReplyReceiver&&) = delete;

 private:
  friend Result<void> wait_for_media_control_reply(MediaControlReplyReceiver,
                                                   std::chrono::milliseconds);
  std::shared_ptr<MediaControlReplySlot> slot_;
};

std::pair<MediaControlReplySender, MediaControlReplyReceiver> make_media_control_reply_channel();

// The reply, unchanged, when it comes within the limit; "Windows media
// control update timed out." when it does not, or when the sender is gone
// without one. Blocking.
Result<void> wait_for_media_control_reply(
    MediaControlReplyReceiver receiver,
    std::chrono::milliseconds limit = std::chrono::duration_cast<std::chrono::milliseconds>(
        kMediaControlReplyLimit));

}  // namespace tx::desktop
