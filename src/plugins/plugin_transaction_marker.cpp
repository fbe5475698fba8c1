/*
 * Stores and reads back the marker of an install transaction, and makes the id that names the
 * running process. Writing goes through create, write, flush and publish in that order, and each
 * failure reports its step. Reading tries the published name, then the temporary one, and accepts
 * the parsed record if it matches its folder and holds a valid plugin id.
 */
#include "plugins/plugin_transaction_marker.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "json/error.h"
#include "platform/durable_write.h"
#include "platform/file_handle.h"
#include "platform/regular_file.h"
#include "plugins/plugin_validation.h"

namespace tx::plugins {
namespace fs = std::filesystem;
namespace {

std::string marker_failure(std::string_view step, const fs::path& file, const Error& error) {
  return fmt::format("{} transaction marker '{}': {}", step, file.string(), error.text());
}

}  // namespace

Result<void> write_transaction_marker(const fs::path& transaction, const PluginTransactionMarker& marker) {
  const std::string text = json::to_text(marker, json::Style::Indented);
  // Failures name "transaction.tmp", the step before the marker is published.
  const fs::path temp = transaction / kMarkerTempFileName;
  const fs::path published = transaction / kMarkerFileName;
  auto file = platform::PendingFile::create(published, 0600);
  if (!file) return fail_text(ErrorKind::Io, marker_failure("Create", temp, file.error()));
  if (auto written = file->write(text); !written)
    return fail_text(ErrorKind::Io, marker_failure("Write", temp, written.error()));
  // Must precede the publication, or a crash could leave the published name on data that never
  // reached the disk.
  if (auto flushed = file->flush(); !flushed)
    return fail_text(ErrorKind::Io, marker_failure("Sync", temp, flushed.error()));
  // The new marker replaces the published one in one step: there is never a
  // moment without a complete marker.
  if (auto publication = file->publish(); !publication)
    return fail_text(ErrorKind::Io, fmt::format("Publish transaction marker '{}' -> '{}': {}", temp.string(),
                                                published.string(), publication.error().text()));
  return {};
}

Result<PluginTransactionMarker> read_transaction_marker(const fs::path& transaction) {
  fs::path file = transaction / kMarkerFileName;
  auto opened = platform::open_regular_file_for_reading(file, platform::FinalLink::Refuse);
  // Only a missing file leads to the fallback. Any other failure on the published marker is
  // reported, so an old temporary file can't stand in for it.
  if (!opened && opened.error().os_code() == ENOENT) {
    file = transaction / kMarkerTempFileName;
    opened = platform::open_regular_file_for_reading(file, platform::FinalLink::Refuse);
  }
  // Captures `file` by reference, so the message names the path tried last.
  const auto read_failure = [&](const Error& error) {
    return fail_text(ErrorKind::Io, fmt::format("Read transaction marker '{}': {}", file.string(), error.text()));
  };
  if (!opened) return read_failure(opened.error());
  auto text = platform::read_all(opened->handle.get());
  if (!text) return read_failure(text.error());
  PluginTransactionMarker marker;
  try {
    marker = json::from_text<PluginTransactionMarker>(*text);
  } catch (const json::Error& error) {
    return fail_text(ErrorKind::Corrupt, error.what());
  }
  // Refuses a marker that was copied into another transaction's folder.
  if (transaction.filename().string() != marker.transaction_id)
    return fail_text(ErrorKind::Corrupt, "Plugin transaction marker identity mismatch");
  TX_TRY(validate_plugin_id(marker.plugin_id));
  return marker;
}

const std::string& install_session_id() {
  static std::mutex guard;
  static pid_t owner = 0;
  static std::string id;
  std::lock_guard lock(guard);
  const pid_t pid = ::getpid();
  // A forked child inherits the parent's `owner` and `id`; the differing pid makes it build its
  // own.
  if (owner != pid) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A clock set before 1970 counts as 0. Pid 42 at five seconds after 1970 gives
    // "42-5000000000".
    id = fmt::format("{}-{}", pid, nanoseconds < 0 ? 0 : nanoseconds);
    owner = pid;
  }
  return id;
}

}  // namespace tx::plugins
