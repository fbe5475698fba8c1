#include "main/headless_host.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "appcontext/permission_context.h"
#include "app/dispatcher.h"
#include "app/managed_state_setup.h"
#include "json/json.h"
#include "main/line_io.h"
#include "shell/headless_shell.h"

namespace tx::host {

struct HostRequest {
  json::Value id;
  std::string cmd;
  json::Value args = json::Value::object();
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
      defaulted("args", &R::args),
      defaulted("window", &R::window),
  };
};

namespace tx::host {
namespace {

std::string reply_line(const json::Value& id, const core::ReplyOutcome& outcome) {
  std::string line;
  line.reserve(outcome.body.size() + 32);
  json::Writer writer(line);
  writer.begin_object();
  writer.key("id");
  writer.value(id);
  if (outcome.ok) {
    writer.key("ok");
    writer.raw(outcome.body);  // byte for byte as the command wrote it
  } else {
    writer.key("err");
    writer.string(outcome.body);
  }
  writer.end_object();
  return line;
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

// Counts calls whose reply is still outstanding, so that the host ends only
// after the last one is written.
class PendingReplies {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) drained_.notify_all();
  }
  void wait_until_drained() {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable drained_;
  std::size_t count_ = 0;
};

void serve_line(core::App& app, LineWriter& out, PendingReplies& pending,
                std::string_view line) {
  HostRequest request;
  try {
    request = json::from_text<HostRequest>(line);
  } catch (const json::Error& error) {
    out.write_line(reply_line(json::Value(), {false, std::string("invalid request: ") + error.what()}));
    return;
  }
  pending.add();
  core::Invocation invocation;
  invocation.command = std::move(request.cmd);
  invocation.args = std::move(request.args);
  invocation.window = std::move(request.window);
  invocation.reply = core::Reply(invocation.command,
                                 [&out, &pending, id = std::move(request.id)](core::ReplyOutcome outcome) {
                                   out.write_line(reply_line(id, outcome));
                                   pending.done();
                                 });
  app::invoke_command(app, std::move(invocation));
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

int run_headless_host(const HostOptions& options) {
  LineWriter out(options.output_fd);
  LineReader in(options.input_fd);
  PendingReplies pending;

  shell::HeadlessShell shell(
      [&out](const shell::EmittedEvent& event) { out.write_line(event_line(event)); });
  shell.open_window("main");

  auto permissions =
      std::make_shared<const appcontext::PermissionContext>(appcontext::build_permission_context());
  core::App app(shell, std::move(permissions), options.app);
  app::register_managed_states(app);

  // Calls are delivered on a thread of their own, as the window shell does:
  // synchronous commands run there in arrival order and the main loop stays free.
  std::thread ipc([&] {
    while (auto line = in.next()) {
      if (!is_blank(*line)) serve_line(app, out, pending, *line);
    }
    pending.wait_until_drained();
    shell.exit(0);
  });

  const int code = shell.run();
  in.stop();
  ipc.join();
  app.shutdown();
  return code;
}

}  // namespace tx::host
