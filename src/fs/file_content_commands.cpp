#include "fs/file_content_commands.h"

#include <sys/stat.h>

namespace tx::fs {

bool path_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

core::Task<void> handle_path_exists(core::Call call) {
  const auto path = call.arg<std::string>("path");
  call.reply(path_exists(path));
  co_return;
}

}  // namespace tx::fs
