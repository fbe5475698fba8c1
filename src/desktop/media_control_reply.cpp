/*
 * Carries one result from a sender to a blocked waiter through a slot that both ends share. The
 * slot's mutex guards the reply and the two gone flags. The sender changes them under the lock and
 * notifies after releasing it, and the wait ends on a reply, on the sender's end or at the limit.
 */
#include "desktop/media_control_reply.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace tx::desktop {

struct MediaControlReplySlot {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Result<void>> reply;
  bool sender_gone = false;
  bool receiver_gone = false;
};

MediaControlReplySender::~MediaControlReplySender() {
  if (!slot_) return;  // moved from
  {
    std::lock_guard lock(slot_->mutex);
    slot_->sender_gone = true;
  }
  slot_->changed.notify_all();
}

void MediaControlReplySender::send(Result<void> reply) {
  {
    std::lock_guard lock(slot_->mutex);
    if (slot_->receiver_gone || slot_->reply || slot_->sender_gone) return;
    slot_->reply = std::move(reply);
  }
  slot_->changed.notify_all();
}

MediaControlReplyReceiver::~MediaControlReplyReceiver() {
  if (!slot_) return;
  std::lock_guard lock(slot_->mutex);
  slot_->receiver_gone = true;
}

std::pair<MediaControlReplySender, MediaControlReplyReceiver> make_media_control_reply_channel() {
  auto slot = std::make_shared<MediaControlReplySlot>();
  return {MediaControlReplySender(slot), MediaControlReplyReceiver(slot)};
}

Result<void> wait_for_media_control_reply(MediaControlReplyReceiver receiver,
                                          std::chrono::milliseconds limit) {
  MediaControlReplySlot& slot = *receiver.slot_;
  // As a local, the lock is released before the receiver parameter is destroyed, whose destructor
  // locks the same mutex.
  std::unique_lock lock(slot.mutex);
  slot.changed.wait_for(lock, limit, [&] { return slot.reply.has_value() || slot.sender_gone; });
  // Looked at before anything else, so a reply sent just before the sender was destroyed still
  // counts.
  if (slot.reply) return std::move(*slot.reply);
  return fail_text(ErrorKind::Busy, "Windows media control update timed out.");
}

}  // namespace tx::desktop
