/*
 * Answers the archive reading commands. A folder listing is read directly in its handler, while
 * whole members and chunks are read on the blocking pool through run_archive_task. Failures travel
 * as Result values up to the handlers, which throw them as CommandError.
 */
#include "archive/archive_commands.h"

#include <fmt/format.h>

#include "archive/archive_listing.h"
#include "archive/member_chunk.h"

namespace tx::archive {

namespace {

template <class T>
Result<T> archive_task_failed(std::string_view what) {
  return fail_text(ErrorKind::Other, fmt::format("Archive task failed: {}", what));
}

// Runs `work` on the blocking pool; an exception out of it, or out of the
// wait, is the task's failure.
template <class T, class Work>
core::Task<Result<T>> run_archive_task(core::App& app, Work work) {
  // An error that `work` returns passes through unchanged; only an exception gets the "Archive
  // task failed" text. Catching it here turns it into a Result while still on the pool.
  auto guarded = [work = std::move(work)]() -> Result<T> {
    try {
      return work();
    } catch (const std::exception& failure) {
      return archive_task_failed<T>(failure.what());
    }
  };
  try {
    co_return co_await app.runtime().blocking(std::move(guarded));
  } catch (const std::exception& failure) {
    co_return archive_task_failed<T>(failure.what());
  }
}

}  // namespace

core::Task<Result<ArchiveFileResponse>> run_archive_blocking_task(core::App& app, std::string archive_path,
                                                                  std::string member,
                                                                  std::optional<std::string> password) {
  // The closure owns its strings, so the read on the pool refers to nothing in this coroutine's
  // frame.
  auto work = [archive_path = std::move(archive_path), member = std::move(member),
               password = std::move(password)] { return read_archive_member(archive_path, member, password); };
  co_return co_await run_archive_task<ArchiveFileResponse>(app, std::move(work));
}

core::Task<Result<std::string>> run_archive_chunk_task(core::App& app, std::string archive_path,
                                                       std::string member, std::uint64_t offset,
                                                       std::uint64_t length, std::optional<std::string> password) {
  auto work = [archive_path = std::move(archive_path), member = std::move(member), offset, length,
               password = std::move(password)] {
    return read_archive_chunk(archive_path, member, offset, length, password);
  };
  co_return co_await run_archive_task<std::string>(app, std::move(work));
}

// The reply is sent before this returns, so a reference to the call is enough.
void handle_read_archive(core::Call& call) {
  const auto archive_path = call.path_arg("archivePath");
  const auto member = call.path_arg("internalPath");
  auto rows = read_archive(archive_path, member);
  if (!rows) throw CommandError(rows.error().text());
  call.reply(*rows);
}

// Takes the call by value: the coroutine frame then keeps it alive across the wait, and the reply
// can still be sent afterwards.
core::Task<void> handle_read_archive_file(core::Call call) {
  auto archive_path = call.path_arg("archivePath");
  auto member = call.path_arg("internalPath");
  auto password = call.optional_arg<std::string>("password");
  auto response =
      co_await run_archive_blocking_task(call.app(), std::move(archive_path), std::move(member), std::move(password));
  if (!response) throw CommandError(response.error().text());
  call.reply(*response);
}

}  // namespace tx::archive
