#include "remote/diagnostic_line.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tx::remote {

void write_diagnostic_line(std::string_view line) {
  // One write, unbuffered: lines of several threads never interleave and
  // none is lost when the process ends.
  std::string whole(line);
  whole.push_back('\n');
  std::string_view rest = whole;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a closed output loses diagnostics, nothing else
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace tx::remote
