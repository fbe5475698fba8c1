/*
 * Each handler reads its arguments from the call, hands the slow work to the runtime's blocking
 * pool, and resumes to turn a failure into a CommandError or send the reply. The two thumbnail
 * commands share one coroutine and differ only in a flag. Thumbnails and decoded images also pass
 * the shared DecodeGate to the work, while artwork and dimensions do not use it.
 */
#include "fs/picture_commands.h"

#include <optional>
#include <string>
#include <vector>

#include "core/command_error.h"
#include "core/runtime.h"
#include "fs/file_content_routes.h"
#include "fs/folder_artwork.h"
#include "fs/thumbnails.h"
#include "json/utf8.h"
#include "media/decoded_image_cache.h"
#include "media/modern_image.h"

// The blocking work captures the handler's locals by reference: the handler's
// frame outlives the awaited call (see core/runtime.h on GCC 12).
namespace tx::fs {
namespace {

constexpr std::string_view kDecodingOwnedByMain = "Image decoding is owned by the main window";

// Takes `call` by value, so it moves into this coroutine's frame and stays valid while the
// blocking work holds references. The two public handlers are plain functions that only forward
// the task.
core::Task<void> thumbnail_command(core::Call call, bool to_file) {
  const auto path = call.path_arg("path");
  const auto width = call.arg<std::uint32_t>("width");
  const auto height = call.arg<std::uint32_t>("height");
  media::DecodeGate& gate = call.state<media::DecodeGate>();
  core::App& app = call.app();
  const DeviceItemExport export_item = [&app](const std::string& item) {
    return export_device_item_to_local(app, item);
  };
  auto answer = co_await app.runtime().blocking([&] {
    return to_file ? write_system_thumbnail_file(gate, export_item, path, width, height)
                   : load_system_thumbnail(gate, export_item, path, width, height);
  });
  if (!answer) throw CommandError(answer.error().text());
  call.reply(*answer);
}

}  // namespace

core::Task<void> handle_get_system_thumbnail(core::Call call) { return thumbnail_command(std::move(call), false); }
core::Task<void> handle_get_system_thumbnail_file(core::Call call) { return thumbnail_command(std::move(call), true); }

core::Task<void> handle_get_folder_artwork(core::Call call) {
  const auto path = call.path_arg("path");
  const auto width = call.arg<std::uint32_t>("width");
  const auto height = call.arg<std::uint32_t>("height");
  auto answer = co_await call.app().runtime().blocking([&] { return load_folder_artwork(path, width, height); });
  if (!answer) throw CommandError(answer.error().text());
  // Two layers are unwrapped: the outer one is failure, the inner one is a successful search that
  // found no artwork, which is answered with null and not an error.
  if (!*answer) {
    call.reply_null();
  } else {
    call.reply(**answer);
  }
}

core::Task<void> handle_get_image_dimensions(core::Call call) {
  const auto path = call.path_arg("path");
  auto answer = co_await call.app().runtime().blocking([&] { return media::read_image_dimensions(path); });
  if (!answer) throw CommandError(answer.error().text());
  call.reply(*answer);
}

core::Task<void> handle_get_decoded_image(core::Call call) {
  const auto path = call.path_arg("path");
  const auto content = call.optional_arg<std::vector<std::uint8_t>>("content");
  const auto transform = call.optional_arg<media::ImageTransform>("transform");
  // Refused before the gate is fetched, the content is copied or any decoding is queued.
  if (call.window() != "main") throw CommandError(std::string(kDecodingOwnedByMain));
  media::DecodeGate& gate = call.state<media::DecodeGate>();
  // Stays disengaged when no content was sent; content that is present but empty gives an engaged
  // empty string, so the decoder can tell the two apart.
  std::optional<std::string> bytes;
  if (content) bytes.emplace(content->begin(), content->end());
  auto answer = co_await call.app().runtime().blocking(
      [&] { return media::decode_image_to_cache(gate, path, bytes, transform); });
  if (!answer) throw CommandError(answer.error().text());
  call.reply(json::decode_utf8_lossy(answer->string()));
}

}  // namespace tx::fs
