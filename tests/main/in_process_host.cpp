#include "main/in_process_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "main/headless_host.h"
#include "test_support/temp_dir.h"

namespace tx::test {

InProcessRun run_host_in_process(const std::string& input,
                                 std::shared_ptr<const appcontext::PermissionContext> permissions) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  TempDir config;
  host::HostOptions options;
  options.app.config_dir.override_dir = config.path();
  options.input_fd = in[0];
  options.output_fd = out[1];
  options.permissions = std::move(permissions);

  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(in[1], rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in[1]);
  });
  InProcessRun run;
  std::thread reader([&] {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      run.output.append(buffer, static_cast<std::size_t>(n));
    }
  });
  run.exit_code = host::run_headless_host(options);
  ::close(out[1]);
  writer.join();
  reader.join();
  ::close(in[0]);
  ::close(out[0]);
  return run;
}

}  // namespace tx::test
