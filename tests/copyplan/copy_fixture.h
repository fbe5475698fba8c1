// An application with an operation registry whose clock the test moves, a
// copy-planning state whose plans root lies in the test's folder, a source
// and a destination folder, and a copy command started on the side so the
// test can answer its prompts while it runs.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "copyplan/copy_planning_state.h"
#include "json/json.h"
#include "operations/operations_fixture.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::copyplan::test {

namespace fs = std::filesystem;
using operations::test::eventually;

class CopyWorld : public operations::test::OperationsWorld {
 public:
  explicit CopyWorld(CopyPlanLimits limits = {})
      : planning_(app().states().manage<CopyPlanningState>(
            PlansRoot{root_.path() / "plans" / "operation-plans", std::nullopt}, limits)) {
    fs::create_directories(source());
    fs::create_directories(destination());
  }

  fs::path source() const { return root_.path() / "source"; }
  fs::path destination() const { return root_.path() / "destination"; }
  fs::path root() const { return root_.path(); }
  fs::path plans() const { return root_.path() / "plans" / "operation-plans"; }
  CopyPlanningState& planning() { return planning_; }

  json::Value copy_args(const std::vector<fs::path>& sources, const fs::path& into,
                        json::Value extra = json::Value::object()) {
    json::Value list = json::Value::array();
    for (const auto& path : sources) list.push_back(path.string());
    json::Value args = {{"sources", list}, {"destination", into.string()}, {"opId", "copy-1"}};
    for (auto& [key, value] : extra.items()) args[key] = value;
    return args;
  }

  // Starts the command; reply() waits for its one answer, at most `within`.
  void start(json::Value args, std::string command = "copy_items_v2") {
    log_ = std::make_unique<tx::test::ReplyLog>();
    app::invoke_command(app(), fixture_.call(std::move(command), std::move(args), *log_));
  }
  std::string reply(std::chrono::milliseconds within = std::chrono::seconds(20)) {
    const auto outcomes = log_->wait_for(1, within);
    if (outcomes.size() != 1) return "replies: " + std::to_string(outcomes.size());
    return tx::test::describe(outcomes.front());
  }
  std::string copy(const std::vector<fs::path>& sources, json::Value extra = json::Value::object()) {
    start(copy_args(sources, destination(), std::move(extra)));
    return reply();
  }

  // The n-th question (1-based) once it is asked, as its JSON text.
  std::string question(std::size_t n) {
    wait_until_asked(n);
    return payloads("op-prompt").at(n - 1);
  }
  void answer(std::string_view choice) {
    EXPECT_EQ(run("respond_operation_prompt", {{"opId", "copy-1"}, {"choice", choice}}), "ok null");
  }

  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& event : shell().recorded_events()) names.push_back(event.event);
    return names;
  }

 private:
  tx::test::TempDir root_;
  CopyPlanningState& planning_;
  std::unique_ptr<tx::test::ReplyLog> log_;
};

// The outcome of an "ok {json}" reply; null for an error reply.
inline json::Value outcome_of(const std::string& reply) {
  if (!reply.starts_with("ok ")) {
    ADD_FAILURE() << reply;
    return nullptr;
  }
  return json::Value::parse(reply.substr(3));
}

inline mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

}  // namespace tx::copyplan::test
