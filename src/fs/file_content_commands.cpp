#include "fs/file_content_commands.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "archive/archive_commands.h"
#include "core/runtime.h"
#include "fs/file_content_routes.h"
#include "fs/file_reads.h"

namespace tx::fs {
namespace {

// A portable-device item is first copied to a local file, whose path then
// stands for it; every other path is returned as it is. The copy waits on
// the device, so it runs on the blocking pool. The path is the caller's local,
// which outlives the wait.
core::Task<std::string> localize_device_path(core::Call& call, const std::string& path) {
  if (!is_device_path(path)) co_return path;
  core::App& app = call.app();
  auto local = co_await app.runtime().blocking([&] { return export_device_item_to_local(app, path); });
  co_return value_or_fail(std::move(local));
}

// The bytes of a whole archive member; a temporary file the reader left is
// read whole (archive members have no preview limit) and left in place.
core::Task<Bytes> read_archive_member_bytes(core::Call& call, const std::string& path) {
  auto member = split_archive_path(path);
  auto response = value_or_fail(co_await archive::run_archive_blocking_task(
      call.app(), std::move(member.archive), std::move(member.inner), std::nullopt));
  if (auto* bytes = std::get_if<records::ArchiveFileResponse::Bytes>(&response.content))
    co_return std::move(bytes->data);
  auto bytes = read_whole_file(std::get<records::ArchiveFileResponse::TempPath>(response.content).path);
  if (!bytes) throw CommandError(fmt::format("Failed to read temp file: {}", bytes.error().text()));
  co_return std::move(*bytes);
}

std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

bool path_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

core::Task<void> handle_path_exists(core::Call call) {
  const auto path = call.path_arg("path");
  call.reply(path_exists(path));
  co_return;
}

core::Task<void> handle_read_binary_file(core::Call call) {
  const std::string argument = call.path_arg("path");
  const auto path = co_await localize_device_path(call, argument);
  Bytes bytes;
  if (contains_archive_separator(path)) {
    bytes = co_await read_archive_member_bytes(call, path);
  } else {
    bytes = value_or_fail(
        co_await call.app().runtime().blocking([&] { return read_local_file_bytes(path); }));
  }
  call.reply_json(byte_array_json(bytes));
}

core::Task<void> handle_read_text_file(core::Call call) {
  const std::string argument = call.path_arg("path");
  const auto path = co_await localize_device_path(call, argument);
  std::string text;
  if (contains_archive_separator(path)) {
    const Bytes bytes = co_await read_archive_member_bytes(call, path);
    text = decode_utf8_lossy(as_text(bytes));
  } else {
    text = value_or_fail(
        co_await call.app().runtime().blocking([&] { return read_local_text_file(path); }));
  }
  call.reply(text);
}

core::Task<void> handle_read_bytes_chunk(core::Call call) {
  const std::string argument = call.path_arg("path");
  const auto path = co_await localize_device_path(call, argument);
  const auto offset = call.arg<std::uint64_t>("offset");
  const auto length = call.arg<std::uint64_t>("length");
  if (contains_archive_separator(path)) throw CommandError("Archive binary reading not yet implemented");
  const Bytes bytes = value_or_fail(co_await call.app().runtime().blocking(
      [&] { return read_local_file_chunk(path, offset, length); }));
  call.reply_json(byte_array_json(bytes));
}

core::Task<void> handle_read_file_chunk(core::Call call) {
  const std::string argument = call.path_arg("path");
  const auto path = co_await localize_device_path(call, argument);
  const auto offset = call.arg<std::uint64_t>("offset");
  const auto length = call.arg<std::uint64_t>("length");
  auto password = call.optional_arg<std::string>("password");
  std::string text;
  if (contains_archive_separator(path)) {
    auto member = split_archive_path(path);
    text = value_or_fail(co_await archive::run_archive_chunk_task(call.app(), std::move(member.archive),
                                                                  std::move(member.inner), offset, length,
                                                                  std::move(password)));
  } else {
    // The password means nothing to a local file.
    const Bytes bytes = value_or_fail(co_await call.app().runtime().blocking(
        [&] { return read_local_file_chunk(path, offset, length); }));
    text = decode_utf8_lossy(as_text(bytes));
  }
  call.reply(text);
}

core::Task<void> handle_get_file_size(core::Call call) {
  // No archive step: an archive path reaches the file system and fails there.
  const std::string argument = call.path_arg("path");
  const auto path = co_await localize_device_path(call, argument);
  const auto size =
      value_or_fail(co_await call.app().runtime().blocking([&] { return read_local_file_size(path); }));
  call.reply(size);
}

core::Task<void> handle_write_binary_file(core::Call call) {
  const auto path = call.path_arg("path");
  auto content = call.arg<std::vector<std::uint8_t>>("content");
  // The write flushes to disk, so it runs on the blocking pool.
  const auto written = co_await call.app().runtime().blocking(
      [&] { return write_local_file(path, content); });
  if (!written) throw CommandError(written.error().text());
  call.reply_null();
}

}  // namespace tx::fs
