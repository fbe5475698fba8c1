/*
 * Serves the map's session commands and its file reads. Begin and end go straight to the session
 * registry and report failure by throwing CommandError, while a read fails with a JSON record. A
 * read first finds its session's grant for the path, then waits for a slot, then runs the file
 * work as a blocking task under the session's stop token.
 */
#include "media/geographic_commands.h"

#include "media/geographic_sessions.h"

namespace tx::media {
namespace {

constexpr std::string_view kMainWindowOnly = "Map reads require the main window";

void fail_geographic_read(const core::Call& call, std::string_view message) {
  call.fail_json(json::to_text(GeographicReadError{"failed", std::string(message)}));
}

}  // namespace

void handle_begin_geographic_session(core::Call& call) {
  const auto session_id = call.arg<std::string>("sessionId");
  const auto paths = call.arg<std::vector<std::string>>("paths");
  const auto blocked_roots = call.arg<std::vector<std::string>>("blockedRoots");
  if (call.window() != "main") throw CommandError(std::string(kMainWindowOnly));
  auto begun = call.state<GeographicSessionRegistry>().begin(session_id, paths, blocked_roots);
  if (!begun) throw CommandError(begun.error().text());
  call.reply_null();
}

void handle_end_geographic_session(core::Call& call) {
  const auto session_id = call.arg<std::string>("sessionId");
  if (call.window() != "main") throw CommandError(std::string(kMainWindowOnly));
  call.state<GeographicSessionRegistry>().end(session_id);
  call.reply_null();
}

// The call is taken by value so that it lives in the coroutine frame across each suspension.
core::Task<void> handle_read_geographic_file(core::Call call) {
  const auto path = call.arg<std::string>("path");
  const auto session_id = call.arg<std::string>("sessionId");
  const bool preview = call.optional_arg<bool>("preview").value_or(false);
  if (call.window() != "main") {
    fail_geographic_read(call, kMainWindowOnly);
    co_return;
  }
  // Checked before queueing, so a refused read does not take up a slot.
  auto session = call.state<GeographicSessionRegistry>().find_granted(session_id, path);
  if (!session) {
    fail_geographic_read(call, session.error().text());
    co_return;
  }
  // Held until the file work has ended, whatever its outcome.
  core::SemaphorePermits slot = co_await call.state<GeographicReadSlots>().acquire(1);
  const GeographicSession& granted = **session;
  std::optional<std::expected<GeographicFile, GeographicReadError>> outcome;
  try {
    // The lambda borrows path, granted and preview from this frame, which stays suspended here
    // meanwhile.
    outcome = co_await call.app().runtime().blocking(
        granted.ended.get_token(),
        [&](std::stop_token) { return read_geographic_file_work(path, granted, preview); });
  } catch (const std::exception&) {
    // Empty means the work threw, as distinct from an outcome that holds the work's own error
    // record.
    outcome.reset();
  }
  // Given back before the reply is written, so a waiting read need not wait for that.
  slot.release();
  if (!outcome) {
    fail_geographic_read(call, "Geographic reader failed");
  } else if (!*outcome) {
    call.fail_json(json::to_text((*outcome).error()));
  } else {
    call.reply(**outcome);
  }
}

}  // namespace tx::media
