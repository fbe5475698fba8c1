/*
 * Handlers that turn a call into one reply or a thrown CommandError. Three of them push their
 * lookup through the runtime's blocking() and resume with its result, while the drive list and the
 * external opener run directly in the handler. Failures split two ways: details and stats fall
 * back to an empty value, space and opening raise the error text.
 */
#include "fs/drive_commands.h"

#include "core/runtime.h"
#include "fs/drive_health_query.h"
#include "fs/drive_list.h"
#include "fs/drive_stats.h"
#include "fs/open_target.h"

namespace tx::fs {
core::Task<void> handle_get_drives(core::Call call) {
  // Only the mount table and sysfs are read: no volume is touched.
  call.reply(list_drives());
  // With no co_await in the body, this statement is what makes the function a coroutine.
  co_return;
}

core::Task<void> handle_get_drive_details(core::Call call) {
  DriveDetailsReply details;
  try {
    details = co_await call.app().runtime().blocking([] { return list_drive_details(); });
  } catch (const std::exception&) {
    details.clear();  // the interface shows no drives rather than an error
  }
  call.reply(details);
}

core::Task<void> handle_get_drive_space(core::Call call) {
  const auto letter = call.path_arg("letter");
  // Capturing by reference works because `letter` lives in the coroutine frame, which outlasts the
  // awaited work.
  const auto space = co_await call.app().runtime().blocking([&] { return read_drive_space(letter); });
  if (!space) throw CommandError(space.error().text());
  call.reply(*space);
}

core::Task<void> handle_get_drive_stats(core::Call call) {
  const auto letter = call.path_arg("letter");
  DriveHealthQuery& query = call.state<DriveHealthQuery>();
  DriveStats stats;
  try {
    stats = co_await call.app().runtime().blocking(
        [&] { return query_drive_stats(letter, query); });
  } catch (const std::exception&) {
    stats = DriveStats{};
  }
  call.reply(stats);
}

core::Task<void> handle_open_external_target(core::Call call) {
  const auto target = call.path_arg("target");
  const auto opened = call.state<ExternalTargetOpener>().open(target);
  if (!opened) throw CommandError(opened.error().text());
  call.reply_null();
  co_return;
}

}  // namespace tx::fs
