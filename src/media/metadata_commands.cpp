#include "media/metadata_commands.h"

#include "core/command_error.h"

#include "media/file_metadata.h"

namespace tx::media {

core::Task<void> handle_get_file_metadata(core::Call call) {
  const auto path = call.arg<std::string>("path");
  const auto fields = co_await call.app().runtime().blocking([&] { return read_file_metadata(path); });
  // Checked in place: moving the map out of the result inside the coroutine
  // frame trips GCC 12's uninitialised-use warning.
  if (!fields) throw CommandError(fields.error().text());
  call.reply(*fields);
}

core::Task<void> handle_get_bulk_metadata(core::Call call) {
  const auto paths = call.arg<std::vector<std::string>>("paths");
  call.reply(co_await call.app().runtime().blocking([&] { return read_bulk_metadata(paths); }));
}

core::Task<void> handle_get_directory_content_type(core::Call call) {
  const auto path = call.arg<std::string>("path");
  const auto type = co_await call.app().runtime().blocking([&] { return classify_directory_content(path); });
  call.reply(std::string(type));
}

}  // namespace tx::media
