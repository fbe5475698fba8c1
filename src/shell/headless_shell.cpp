#include "shell/headless_shell.h"

namespace tx::shell {

HeadlessShell::HeadlessShell(EventSink sink, bool record_events)
    : sink_(std::move(sink)), record_events_(record_events) {}

void HeadlessShell::emit(std::string_view event, std::string payload_json,
                         std::optional<std::string_view> target) {
  EmittedEvent emitted{std::string(event),
                       target ? std::optional<std::string>(std::string(*target)) : std::nullopt,
                       std::move(payload_json)};
  if (sink_) sink_(emitted);
  if (record_events_) {
    std::lock_guard lock(mutex_);
    recorded_.push_back(std::move(emitted));
  }
}

bool HeadlessShell::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

std::vector<std::string> HeadlessShell::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, state] : windows_) labels.push_back(label);
  return labels;
}

std::optional<WindowState> HeadlessShell::window_state(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  return found->second;
}

bool HeadlessShell::update_window(std::string_view label,
                                  const std::function<void(WindowState&)>& change) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return false;
  change(found->second);
  return true;
}

bool HeadlessShell::show_window(std::string_view label) {
  return update_window(label, [](WindowState& state) {
    state.visible = true;
    state.minimized = false;
  });
}

bool HeadlessShell::hide_window(std::string_view label) {
  return update_window(label, [](WindowState& state) { state.visible = false; });
}

bool HeadlessShell::minimize_window(std::string_view label) {
  return update_window(label, [](WindowState& state) { state.minimized = true; });
}

std::optional<std::string> HeadlessShell::run_on_main_thread(std::function<void()> task) {
  return loop_.post(std::move(task));
}

int HeadlessShell::run() { return loop_.run(); }

void HeadlessShell::exit(int code) { loop_.quit(code); }

void HeadlessShell::open_window(std::string label, WindowState state) {
  std::lock_guard lock(mutex_);
  windows_.insert_or_assign(std::move(label), state);
}

void HeadlessShell::close_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto found = windows_.find(label); found != windows_.end()) windows_.erase(found);
}

std::vector<EmittedEvent> HeadlessShell::recorded_events() const {
  std::lock_guard lock(mutex_);
  return recorded_;
}

}  // namespace tx::shell
