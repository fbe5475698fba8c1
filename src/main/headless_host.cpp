#include "main/headless_host.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "appcontext/permission_context.h"
#include "archive/archive_recovery.h"
#include "archive/preview_cache_bounds.h"
#include "app/dispatcher.h"
#include "app/lifecycle/session_end_reason.h"
#include "app/managed_state_setup.h"
#include "core/command.h"
#include "json/arguments.h"
#include "json/json.h"
#include "main/exit_deadline.h"
#include "main/line_io.h"
#include "platform/process_activity.h"
#include "shell/headless_shell.h"

namespace tx::host {

// The arguments stay text here, checked: they are read where the call runs
// (json::DeferredArguments), off the one thread that reads every call.
struct HostRequest {
  json::Value id;
  std::string cmd;
  std::string_view args;  // into the line read; empty when it has none
  std::string window = "main";
};

}  // namespace tx::host

template <>
struct tx::json::RecordTraits<tx::host::HostRequest> {
  using R = tx::host::HostRequest;
  static constexpr std::string_view name = "HostRequest";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("cmd", &R::cmd),
      defaulted<tx::json::CheckedArgumentsTextCodec>("args", &R::args),
      defaulted("window", &R::window),
  };
};

namespace tx::host {
namespace {

std::string invalid_request_line(std::string_view text) {
  std::string line;
  json::Writer writer(line);
  writer.begin_object();
  writer.key("id");
  writer.null();
  writer.key("err");
  writer.string(fmt::format("invalid request: {}", text));
  writer.end_object();
  return line;
}

// Writes {"id":…,"ok":<body>}, {"id":…,"err":<text>} or, for an error that
// is a JSON value, {"id":…,"err":<value>}. A success body goes
// out as the command wrote it, byte for byte and without a copy: it can be
// hundreds of megabytes.
void write_reply(LineWriter& out, const json::Value& id, const core::ReplyOutcome& outcome) {
  std::string head = "{\"id\":";
  json::append_text(head, id);
  if (outcome.ok) {
    head += ",\"ok\":";
    const std::string_view parts[] = {head, outcome.body, "}"};
    out.write_line(parts);
    return;
  }
  head += ",\"err\":";
  if (outcome.json_error) {
    head += outcome.body;
  } else {
    json::append_text(head, outcome.body);
  }
  head += '}';
  out.write_line(head);
}

std::string event_line(const shell::EmittedEvent& event) {
  std::string line;
  line.reserve(event.payload_json.size() + 64);
  json::Writer writer(line);
  writer.begin_object();
  writer.key("event");
  writer.string(event.event);
  writer.key("target");
  if (event.target) {
    writer.string(*event.target);
  } else {
    writer.null();
  }
  writer.key("payload");
  writer.raw(event.payload_json);
  writer.end_object();
  return line;
}

// The calls whose replies are still outstanding: the host ends only after
// the last one is written, and reading waits while too many are waiting.
// Reading that stopped at the bound goes on once a quarter of the calls have
// answered, not at the first reply: woken for every reply, the reading
// thread would make a switch per call exactly when calls come fastest.
class CallsInFlight {
 public:
  // Waits until a call whose line held `bytes` may start and counts it;
  // false when the host stops meanwhile.
  bool admit(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    if (!has_room(bytes, kMaxCallsInFlight)) {
      waiting_bytes_ = bytes;
      changed_.wait(lock, [&] { return stopping_ || has_room(bytes, kResumeBelowCalls); });
      waiting_bytes_.reset();
    }
    if (stopping_) return false;
    ++count_;
    bytes_ += bytes;
    return true;
  }
  void done(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    --count_;
    bytes_ -= bytes;
    if (count_ == 0 || (waiting_bytes_ && has_room(*waiting_bytes_, kResumeBelowCalls))) {
      changed_.notify_all();
    }
  }
  // Waits until every call has answered (true), the host stops or the time
  // is up (false).
  bool wait_until_drained_for(std::chrono::steady_clock::duration most) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, most, [this] { return count_ == 0 || stopping_; }) && count_ == 0;
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

 private:
  static constexpr std::size_t kResumeBelowCalls = kMaxCallsInFlight - kMaxCallsInFlight / 4;

  bool has_room(std::size_t bytes, std::size_t calls_below) const {
    return count_ == 0 || (count_ < calls_below && bytes_ + bytes <= kMaxBytesInFlight);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  std::optional<std::size_t> waiting_bytes_;  // the line the reading waits to start
  bool stopping_ = false;
};

// The reply channel of one admitted call: writes the reply, then lets the
// next call in. Whatever happens, the call counts as done once answered.
core::Reply reply_channel(LineWriter& out, CallsInFlight& calls, std::size_t bytes,
                          json::Value id, std::string command) {
  auto sink = [&out, &calls, bytes, id = std::move(id), command](core::ReplyOutcome outcome) {
    try {
      write_reply(out, id, outcome);
    } catch (const std::bad_alloc&) {
      try {
        write_reply(out, id, {false, core::out_of_memory_text(command)});
      } catch (const std::bad_alloc&) {
        // Nothing can be said any more; the call must still end.
      }
    }
    calls.done(bytes);
  };
  return core::Reply(std::move(command), std::move(sink));
}

// Answers one line; false when the host is stopping.
bool serve_line(core::App& app, LineWriter& out, CallsInFlight& calls, std::string line) {
  const std::size_t bytes = line.size();
  HostRequest request;
  try {
    request = json::from_text<HostRequest>(line);
  } catch (const json::Error& error) {
    out.write_line(invalid_request_line(error.text()));
    return true;
  } catch (const std::bad_alloc&) {
    out.write_line(invalid_request_line("out of memory"));
    return true;
  }
  if (!calls.admit(bytes)) return false;
  core::Invocation invocation;
  try {
    invocation.reply = reply_channel(out, calls, bytes, std::move(request.id), request.cmd);
  } catch (const std::bad_alloc&) {
    calls.done(bytes);
    out.write_line(invalid_request_line("out of memory"));
    return true;
  }
  invocation.command = std::move(request.cmd);
  if (request.args.empty()) {
    invocation.args = json::Value::object();
  } else {
    // The line goes with the call, which reads its arguments from it.
    const auto offset = static_cast<std::size_t>(request.args.data() - line.data());
    invocation.args = json::DeferredArguments::checked_text(std::move(line), offset, request.args.size());
  }
  invocation.window = std::move(request.window);
  try {
    app::invoke_command(app, std::move(invocation));
  } catch (const std::bad_alloc&) {
    // The call was dropped on the way, and its reply channel answered for it.
  }
  return true;
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

void serve_lines(core::App& app, LineReader& in, LineWriter& out, CallsInFlight& calls) {
  while (auto line = in.next()) {
    switch (line->status) {
      case LineStatus::TooLong:
        out.write_line(invalid_request_line(fmt::format("line longer than {} bytes", kMaxLineBytes)));
        continue;
      case LineStatus::OutOfMemory:
        out.write_line(invalid_request_line("out of memory"));
        continue;
      case LineStatus::Complete:
        break;
    }
    if (is_blank(line->text)) continue;
    if (!serve_line(app, out, calls, std::move(line->text))) return;
  }
}

// After the end of input the host waits for the calls still running as long
// as they get anything done: a reply or an event written, CPU time used, a
// thread running (platform::ProcessActivity), looked at
// every kActivityLook. This long a silence means the calls left are blocked
// (on a pipe, a FIFO, a reader that stopped reading), and the session is
// ended as SIGTERM ends it.
constexpr auto kQuietAfterInput = std::chrono::milliseconds(2000);
constexpr auto kActivityLook = std::chrono::milliseconds(200);
// How long the end of the session (cancelling, at most 1.5 s for operations
// to wind down) and the orderly end after it may take, from SIGTERM or from
// the silence, before the process ends anyway: within 5 s of the signal or
// of the silent end of input, whatever a call is doing.
constexpr auto kEndGrace = std::chrono::milliseconds(2000);
constexpr auto kSignalEndGrace = std::chrono::milliseconds(4000);

// The end of input: every reply written, or the calls left given up on.
void finish_after_input(core::App& app, LineWriter& out, CallsInFlight& calls, ExitDeadline& deadline) {
  platform::ProcessActivity activity;
  auto quiet_since = std::chrono::steady_clock::now();
  bool drained = false;
  while (!(drained = calls.wait_until_drained_for(kActivityLook)) && !calls.stopping()) {
    const auto now = std::chrono::steady_clock::now();
    if (activity.active_since_last_look()) quiet_since = now;
    quiet_since = std::max(quiet_since, out.last_write());
    if (now - quiet_since >= kQuietAfterInput) break;
  }
  // Stopped from outside (SIGTERM): that end is already under way.
  if (!drained && calls.stopping()) return;
  if (!drained) {
    deadline.arm(kEndGrace, 0);
    app::lifecycle::end_session(app);
  }
  app.shell().exit(0);
}

}  // namespace

int run_headless_host(const HostOptions& options) {
  LineWriter out(options.output_fd);
  LineReader in(options.input_fd, kMaxLineBytes);
  CallsInFlight calls;

  shell::HeadlessShell shell(
      [&out](const shell::EmittedEvent& event) { out.write_line(event_line(event)); });
  shell.open_window("main");

  auto permissions = options.permissions != nullptr
                         ? options.permissions
                         : std::make_shared<const appcontext::PermissionContext>(
                               appcontext::build_permission_context());
  core::App app(shell, std::move(permissions), options.app);
  app::register_managed_states(app);
  // Interrupted archive publications are repaired before the first call, and
  // what earlier runs left in the preview cache goes, as the window
  // application's start-up does.
  archive::load_archive_recovery_state(app, app.state<archive::ArchiveRecoveryState>());
  app.runtime().post_blocking([] { archive::sweep_preview_cache(); });
  // Declared after everything the blocked calls may use: it is disarmed
  // first, once the orderly end has come.
  ExitDeadline deadline;
  // A host stopped by its service manager ends its work as a session would,
  // and ends within the grace even when calls are blocked.
  app::lifecycle::install_termination_handler(app, [&deadline] { deadline.arm(kSignalEndGrace, 0); });

  // Calls are delivered on a thread of their own, as the window shell does:
  // synchronous commands run there in arrival order and the main loop stays free.
  std::thread ipc([&] {
    serve_lines(app, in, out, calls);
    finish_after_input(app, out, calls, deadline);
  });

  const int code = shell.run();
  // Whatever ended the loop, the rest is bounded: a call blocked in the
  // system keeps the reading thread or a pool thread from ever joining.
  deadline.arm(kEndGrace, code);
  in.stop();
  calls.stop();
  ipc.join();
  app.shutdown();
  return code;
}

}  // namespace tx::host
