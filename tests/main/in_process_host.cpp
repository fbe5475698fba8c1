/*
 * Runs the host on the calling thread between two pipes while one thread writes its input and
 * another collects its output, so that neither pipe can fill up and stall the run. A watchdog
 * thread aborts the process when the host does not return in time. The host's return starts the
 * shutdown: its output end is closed, writer and reader are joined, and the watchdog is released
 * last.
 */
#include "main/in_process_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "main/headless_host.h"
#include "test_support/temp_dir.h"

namespace tx::test {

InProcessRun run_host_in_process(const std::string& input,
                                 std::shared_ptr<const appcontext::PermissionContext> permissions,
                                 std::chrono::milliseconds deadline) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::mutex mutex;
  std::condition_variable ended_signal;
  bool ended = false;
  // The host runs on this thread and has no stop of its own to call.
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // The flag is checked under the mutex, so a notify sent before this wait begins is not lost
    // and a spurious wake-up does not end it.
    if (!ended_signal.wait_for(lock, deadline, [&] { return ended; })) {
      abort_waiting_for("the in-process host to end after its input", deadline);
    }
  });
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
  // run.output belongs to this thread until the join; the calling thread sets only exit_code
  // meanwhile.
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
  // The reader gets its end of output because out[1] was closed above; joining before that close
  // would hang.
  reader.join();
  ::close(in[0]);
  ::close(out[0]);
  {
    std::lock_guard lock(mutex);
    ended = true;
  }
  ended_signal.notify_one();
  watchdog.join();
  return run;
}

}  // namespace tx::test
