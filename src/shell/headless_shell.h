// A shell without a display: windows are labels with a state, events go to a
// sink (the headless host prints them) and, when asked, into a record that
// tests inspect.
#pragma once

#include <functional>
#include <map>
#include <mutex>

#include "shell/main_loop.h"
#include "shell/shell.h"

namespace tx::shell {

struct EmittedEvent {
  std::string event;
  std::optional<std::string> target;
  std::string payload_json;
};

class HeadlessShell final : public Shell {
 public:
  using EventSink = std::function<void(const EmittedEvent&)>;

  explicit HeadlessShell(EventSink sink = {}, bool record_events = false);

  void emit(std::string_view event, std::string payload_json,
            std::optional<std::string_view> target) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  std::optional<WindowState> window_state(std::string_view label) const override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool minimize_window(std::string_view label) override;
  std::optional<std::string> run_on_main_thread(std::function<void()> task) override;
  int run() override;
  void exit(int code) override;

  void open_window(std::string label, WindowState state = {});
  void close_window(std::string_view label);
  std::vector<EmittedEvent> recorded_events() const;

 private:
  bool update_window(std::string_view label, const std::function<void(WindowState&)>& change);

  EventSink sink_;
  bool record_events_;
  mutable std::mutex mutex_;
  std::map<std::string, WindowState, std::less<>> windows_;
  std::vector<EmittedEvent> recorded_;
  MainLoop loop_;
};

}  // namespace tx::shell
