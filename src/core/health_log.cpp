#include "core/health_log.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/app.h"
#include "json/json.h"
#include "platform/durable_write.h"

namespace tx::core {

std::uint64_t health_timestamp_ms(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::string format_health_record(std::string_view kind, const json::Value& details,
                                 std::uint64_t timestamp_ms) {
  // The keys are written in byte order, as every object held as a value is.
  std::string line;
  line.reserve(96);
  json::Writer writer(line);
  writer.begin_object();
  writer.key("details");
  writer.value(details);
  writer.key("event");
  writer.string(kind);
  writer.key("timestampMs");
  writer.unsigned_integer(timestamp_ms);
  writer.end_object();
  line.push_back('\n');
  return line;
}

void append_health_event_at(const std::filesystem::path& config_dir, std::string_view kind,
                            json::Value details) {
  try {
    // The folder holds the user's settings and secrets: private, as every
    // folder made for the application's own data.
    if (!platform::create_directories(config_dir, 0700)) return;
    const std::string line =
        format_health_record(kind, details, health_timestamp_ms(std::chrono::system_clock::now()));
    const int fd = ::open((config_dir / kHealthLogName).c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // One write of the whole line keeps records from several threads or
    // processes whole: O_APPEND places each at the end of the file.
    std::size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::close(fd);
  } catch (...) {
    // Diagnostics must never take the caller down.
  }
}

void append_health_event(const App& app, std::string_view kind, json::Value details) {
  auto dir = app.config_dir();
  if (!dir) return;
  append_health_event_at(*dir, kind, std::move(details));
}

}  // namespace tx::core
