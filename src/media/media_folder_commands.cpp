/*
 * Answers the media folder commands by running folder resolutions on the blocking pool while
 * holding a permit of the shared MediaFolderSlots semaphore. Resolve and cancel meet in
 * MediaRequestRegistry through owner and request id, and a stop request reaches the running work
 * through its token. Quiesce makes registered requests obsolete, then waits for two permits.
 */
#include "media/media_folder_commands.h"

#include <atomic>

#include "media/media_folder.h"
#include "media/media_request.h"

namespace tx::media {
namespace {
std::atomic<void (*)(const std::string&)> resolution_hook{nullptr};
}  // namespace

core::Task<void> handle_resolve_media_folder(core::Call call) {
  const auto path = call.arg<std::string>("path");
  const auto owner = call.optional_arg<std::string>("owner");
  const auto request_id = call.optional_arg<std::uint64_t>("requestId");
  // Owner and request id come together or not at all; half an identity is refused before anything
  // is registered.
  if (owner.has_value() != request_id.has_value()) throw CommandError("Incomplete media request identity");
  std::stop_source flag;  // unregistered: no cancel or quiesce reaches it
  if (owner) {
    auto registered = call.state<MediaRequestRegistry>().register_request(*owner, *request_id, false);
    if (!registered) throw CommandError(registered.error().text());
    flag = std::move(*registered);
  }
  core::SemaphorePermits slot = co_await call.state<MediaFolderSlots>().acquire(1);
  // The request may have become obsolete while it waited for the slot, so it answers null here
  // without occupying a pool thread.
  if (flag.stop_requested()) {
    slot.release();
    call.reply_null();
    co_return;
  }
  auto resolved = co_await call.app().runtime().blocking(
      flag.get_token(), [&](std::stop_token token) -> Result<std::optional<MediaNfo>> {
        if (auto hook = resolution_hook.load()) hook(path);
        // The hook can hold this thread for a while, so the token is checked again before the
        // folder is touched.
        if (token.stop_requested()) return std::optional<MediaNfo>{};
        return install_media_request_context(MediaRequestContext(token), [&] { return resolve_media_path(path); });
      });
  slot.release();
  if (!resolved) throw CommandError(resolved.error().text());
  // Null covers both a stopped request and a folder without media information.
  if (!*resolved) {
    call.reply_null();
  } else {
    call.reply(**resolved);
  }
}

void handle_cancel_media_folder(core::Call& call) {
  const auto owner = call.arg<std::string>("owner");
  const auto request_id = call.arg<std::uint64_t>("requestId");
  auto registered = call.state<MediaRequestRegistry>().register_request(owner, request_id, true);
  if (!registered) throw CommandError(registered.error().text());
  call.reply_null();
}

core::Task<void> handle_quiesce_media_folders(core::Call call) {
  MediaRequestRegistry& registry = call.state<MediaRequestRegistry>();
  // Done before the wait, so that running resolutions see the stop and give their permits back
  // sooner.
  registry.make_all_obsolete();
  core::SemaphorePermits all = co_await call.state<MediaFolderSlots>().acquire(2);
  // Questions registered while this waited become obsolete too.
  registry.make_all_obsolete();
  all.release();
  call.reply_null();
}

namespace testing {
void set_media_resolution_hook(void (*hook)(const std::string& path)) { resolution_hook = hook; }
}  // namespace testing

}  // namespace tx::media
