/*
 * Serves the interface's commands to check for, download, install and discard an update. A check
 * registers the release in the calling window's resource table and replies with its rid; a
 * download looks the release up by that rid and keeps the bytes in AppUpdateState under it, and
 * install and discard act on the package when the rid matches. Download and install set the slot's
 * busy flag under its lock, do the slow work outside the lock and clear the flag under it again.
 * Meanwhile another download, install or discard is refused.
 */
#include "config/update_commands.h"

#include <fmt/format.h>

#include "config/update_client.h"
#include "config/update_install.h"
#include "config/update_records.h"
#include "core/runtime.h"
#include "shell/event_channel.h"

namespace tx::config {
namespace {

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kWindowNotAllowed = "UPDATE_WINDOW_NOT_ALLOWED";
constexpr std::string_view kBusy = "UPDATE_BUSY";
constexpr std::string_view kStalled = "UPDATE_DOWNLOAD_STALLED";
constexpr std::string_view kInterrupted = "UPDATE_DOWNLOAD_INTERRUPTED";
constexpr std::string_view kOperationsActive = "UPDATE_OPERATIONS_ACTIVE";
constexpr std::string_view kNotDownloaded = "UPDATE_NOT_DOWNLOADED";
constexpr std::string_view kResourceMismatch = "UPDATE_RESOURCE_MISMATCH";

std::string invalid_resource(shell::ResourceId rid) {
  return fmt::format("The resource id {} is invalid.", rid);
}

void require_main_window(const core::Call& call) {
  if (call.window() != kMainWindow) throw CommandError(std::string(kWindowNotAllowed));
}

// A download's failure as the interface knows it: stalls and interruptions
// by their codes, everything else by its text.
std::string failure_text(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::Cancelled:
      return std::string(kStalled);
    case ErrorKind::Io:
      return std::string(kInterrupted);
    default:
      return error.text();
  }
}

std::unexpected<Error> busy() { return fail_text(ErrorKind::Busy, std::string(kBusy)); }

AppUpdateState& update_state(core::App& app) {
  return app.state<AppUpdateState>();
}

// Marks the state busy for a download and drops whatever was kept: a new
// download always starts from nothing.
void begin_download(AppUpdateState& state) {
  // Test and set happen under one lock, so two downloads started together cannot both find the
  // slot free. On refusal the kept package is left alone.
  const auto begun = state.locked([](AppUpdateSlot& slot) -> Result<void> {
    if (slot.busy) return busy();
    slot.busy = true;
    slot.pending.reset();
    return {};
  });
  if (!begun) throw CommandError(begun.error().text());
}

// Clears the update-installing flag whatever way the install ends.
class UpdateInstallFlag {
 public:
  explicit UpdateInstallFlag(operations::OperationRegistry& registry) : registry_(registry) {}
  ~UpdateInstallFlag() { registry_.end_update_install(); }
  UpdateInstallFlag(const UpdateInstallFlag&) = delete;
  UpdateInstallFlag& operator=(const UpdateInstallFlag&) = delete;

 private:
  operations::OperationRegistry& registry_;
};

}  // namespace

core::Task<void> handle_check_for_update(core::Call call) {
  const auto& settings = call.state<AppUpdateState>().settings();
  // The lambda borrows settings from the application state. The call is taken by value, so it
  // lives in the coroutine frame across the suspension.
  auto found = co_await call.app().runtime().blocking([&] { return check_for_update(settings); });
  if (!found) throw CommandError(found.error().text());
  // Two levels: the outer Result says whether the check worked, the inner optional whether it
  // found something newer.
  if (!*found) {
    call.reply_null();
    co_return;
  }
  // Shared ownership, because the table is given the release while the reply still reads its
  // fields.
  auto release = std::make_shared<UpdateRelease>(std::move(**found));
  const UpdateCheckReply answer{
      .current_version = settings.current_version,
      .notes = release->notes,
      .rid = call.state<shell::WindowResources>().table(call.window())->add(release),
      .version = release->version,
  };
  call.reply(answer);
}

core::Task<void> handle_download_tx_update(core::Call call) {
  require_main_window(call);
  const auto rid = call.arg<shell::ResourceId>("rid");
  const auto channel_argument = call.arg<shell::ChannelArgument>("onEvent");
  const shell::EventChannel channel(call.app().shell(), std::string(call.window()),
                                    channel_argument.id);

  const auto found =
      call.state<shell::WindowResources>().table(call.window())->find_as<UpdateRelease>(rid);
  if (!found) throw CommandError(invalid_resource(rid));
  // A copy, so the transfer keeps its own URL and signature whatever happens to the table entry
  // while the coroutine is suspended.
  const UpdateRelease release = *found;

  auto& state = call.state<AppUpdateState>();
  // Comes after the argument and resource checks, so a throw from those leaves the slot free and
  // an earlier package in place.
  begin_download(state);

  // From here on busy is set: every path below must reach the final update.
  bool started = false;
  // Runs inside the transfer while this coroutine is suspended, so the captured locals stay alive
  // and started needs no lock. Chunks of 4096 and 1000 bytes with 5096 announced send Started
  // 5096, Progress 4096, Progress 1000: Progress carries the chunk's length, not a running total.
  const ChunkCallback on_chunk = [&](std::size_t chunk_length,
                                     std::optional<std::uint64_t> content_length) {
    if (!started) {
      started = true;
      channel.send(DownloadEvent<DownloadStartedData>{"Started", {content_length}});
    }
    channel.send(DownloadEvent<DownloadProgressData>{"Progress", {chunk_length}});
  };
  // Declared outside the try with a failure in it, so that returned and thrown failures alike
  // reach the one block that clears busy.
  Result<std::vector<std::uint8_t>> result =
      fail_text(ErrorKind::Other, "The update download did not run.");
  try {
    result = co_await call.app().runtime().blocking(
        [&] { return download_update(release, state.settings(), on_chunk); });
  } catch (const std::exception& error) {
    result = fail_text(ErrorKind::Other, error.what());
  }

  const auto stored = state.locked([&](AppUpdateSlot& slot) {
    // Clearing busy and storing the package are one step under the lock; otherwise an install in
    // between would find the slot free but empty.
    slot.busy = false;
    if (result) slot.pending = PendingUpdatePackage{rid, std::move(*result)};
  });
  if (!stored) throw CommandError(stored.error().text());
  if (!result) throw CommandError(failure_text(result.error()));
  // Sent after the package is stored, so an install issued in response to this event finds it.
  channel.send(DownloadFinishedEvent{});
  call.reply_null();
}

Result<void> install_pending_update(operations::OperationRegistry& registry,
                                    const shell::ResourceTable& resources, core::App& app,
                                    shell::ResourceId rid) {
  // The registry's idle test and the flag are one step under its locks.
  if (!registry.begin_update_install()) {
    return fail_text(ErrorKind::Busy, std::string(kOperationsActive));
  }
  // Constructed only after begin_update_install succeeded: on the refusal above, its destructor
  // would end an installation this call did not begin.
  const UpdateInstallFlag flag(registry);

  const auto release = resources.find_as<UpdateRelease>(rid);
  if (!release) return fail_text(ErrorKind::NotFound, invalid_resource(rid));

  auto& state = update_state(app);
  auto take_package = [&](AppUpdateSlot& slot) -> Result<std::vector<std::uint8_t>> {
    // Busy is tested before the package: during a download the slot is empty, and the caller would
    // otherwise be told that nothing was downloaded.
    if (slot.busy) return busy();
    if (!slot.pending) return fail_text(ErrorKind::NotFound, std::string(kNotDownloaded));
    if (slot.pending->rid != rid) {
      return fail_text(ErrorKind::Invalid, std::string(kResourceMismatch));
    }
    // The bytes leave the slot so that the file can be written without holding its lock; busy
    // keeps other commands away until they are put back or dropped.
    slot.busy = true;
    auto bytes = std::move(slot.pending->bytes);
    slot.pending.reset();
    return bytes;
  };
  // A refusal returns here before busy was set by this call, so there is nothing to undo.
  std::vector<std::uint8_t> bytes = TX_TRY(state.locked(take_package));

  Result<void> installed;
  // An exception must not skip the next step, or busy would stay set and later downloads and
  // installs would be refused.
  try {
    installed = install_update_package(bytes, state.settings().install_target);
  } catch (const std::exception& error) {
    installed = fail_text(ErrorKind::Other, error.what());
  }

  TX_TRY(state.locked([&](AppUpdateSlot& slot) {
    slot.busy = false;
    // A failed install keeps the package so the interface can retry at once.
    if (!installed) slot.pending = PendingUpdatePackage{rid, std::move(bytes)};
  }));
  // Checked after the slot is updated, so a failed install returns with busy cleared and the
  // package kept.
  TX_TRY(installed);

  // The new executable is in place: the application ends and is started anew.
  app.shell().exit(0);
  return {};
}

Result<void> discard_pending_update(AppUpdateState& state, shell::ResourceId rid) {
  return state.locked([&](AppUpdateSlot& slot) -> Result<void> {
    // Refused rather than ignored: during an install the slot is empty, and a failed install would
    // put the package back after a discard that seemed to succeed.
    if (slot.busy) return busy();
    if (slot.pending && slot.pending->rid == rid) slot.pending.reset();
    return {};
  });
}

core::Task<void> handle_install_tx_update(core::Call call) {
  require_main_window(call);
  const auto rid = call.arg<shell::ResourceId>("rid");
  auto& registry = call.state<operations::OperationRegistry>();
  const auto resources = call.state<shell::WindowResources>().table(call.window());
  core::App& app = call.app();
  // The lambda borrows locals of this coroutine; its frame stays alive until the awaited work has
  // ended.
  const auto installed = co_await app.runtime().blocking(
      [&] { return install_pending_update(registry, *resources, app, rid); });
  if (!installed) throw CommandError(installed.error().text());
  call.reply_null();
}

void handle_discard_tx_update(core::Call& call) {
  require_main_window(call);
  const auto rid = call.arg<shell::ResourceId>("rid");
  if (const auto discarded = discard_pending_update(call.state<AppUpdateState>(), rid);
      !discarded) {
    throw CommandError(discarded.error().text());
  }
  call.reply_null();
}

}  // namespace tx::config
