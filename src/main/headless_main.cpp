// tarvex-headless: the application core driven by JSON lines on standard
// input, for tests, scripts and benchmarks.
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "main/headless_host.h"
#include "http/descriptor_limit.h"
#include "platform/allocator_tuning.h"

namespace {

void print_usage() {
  std::fputs(
      "usage: tarvex-headless [--config-dir DIR]\n"
      "Reads one JSON call per line on standard input and writes replies and events\n"
      "as JSON lines on standard output.\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  tx::platform::tune_memory_allocator();
  tx::http::raise_descriptor_limit();
  tx::host::HostOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--config-dir" && i + 1 < argc) {
      options.app.config_dir.override_dir = std::filesystem::absolute(argv[++i]);
    } else if (arg == "--help" || arg == "-h") {
      print_usage();
      return 0;
    } else {
      std::fprintf(stderr, "[TX] unknown argument: %s\n", argv[i]);
      print_usage();
      return 2;
    }
  }
  // Standard output carries only the JSON lines. Diagnostic lines that the
  // window application writes to standard output (and anything a loaded
  // library prints there) go to standard error instead.
  const int json_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (json_fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("[TX] cannot set up standard output");
    return 1;
  }
  options.output_fd = json_fd;
  return tx::host::run_headless_host(options);
}
