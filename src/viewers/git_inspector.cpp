/*
 * Runs the helper program once for each request and turns the ways it can fail into error texts.
 * The inspect template calls run_helper, which stamps the limits on the request, sends it as JSON
 * and returns the raw output; inspect then parses that, and falls back on garbled when it holds no
 * usable answer. A helper that could not be run gives an Unsupported error, while one that ran and
 * failed gives the command's own phrase with a reason.
 */
#include "viewers/git_inspector.h"

#include <fmt/format.h>

#include "platform/child_process.h"
#include "platform/config_dir.h"

namespace tx::viewers {
namespace {

constexpr char kHelperName[] = "tarvex-git-inspect";

// Each command's own phrase for a repository it could not read.
std::string_view unreadable_phrase(std::string_view command) {
  if (command == "detect_git_repository") return "Not a git repository: ";
  if (command == "get_git_status") return "Failed to get status: ";
  if (command == "get_git_branches") return "Failed to get branches: ";
  if (command == "get_git_history") return "Failed to find commit: ";
  if (command == "get_git_diff") return "Failed to create diff: ";
  if (command == "get_commit_details") return "Commit not found: ";
  return "Git inspection failed: ";
}

std::unexpected<Error> unreadable(std::string_view command, std::string_view reason) {
  return std::unexpected(Error::with_text(ErrorKind::Other, unreadable_repository_text(command, reason)));
}

// Rounds up to whole seconds before adding one: 30'000 ms gives 31, and 1'500 ms gives 3.
std::uint32_t cpu_seconds_for(std::chrono::milliseconds time_limit) {
  // A second beyond the host's own limit: it ends a helper whose host died
  // before it could stop it.
  return static_cast<std::uint32_t>(std::chrono::ceil<std::chrono::seconds>(time_limit).count()) + 1;
}

}  // namespace

// When the executable's path is unknown, the result is the bare helper name, without a directory.
std::filesystem::path default_git_inspection_helper() {
  const auto executable = platform::current_executable_path();
  return (executable ? executable->parent_path() : std::filesystem::path()) / kHelperName;
}

std::string unreadable_repository_text(std::string_view command, std::string_view reason) {
  return fmt::format("{}the repository could not be read: {}", unreadable_phrase(command), reason);
}

GitInspector::GitInspector(std::filesystem::path helper, GitInspectionLimits limits)
    : helper_(std::move(helper)), limits_(limits) {}

std::unexpected<Error> GitInspector::garbled(std::string_view command) {
  return unreadable(command, "its inspection gave no answer");
}

Result<std::string> GitInspector::run_helper(GitInspectionRequest& request) const {
  // Limits the caller put in the request are overwritten here; the inspector's own always apply.
  request.memory_budget = limits_.memory_budget;
  request.cpu_seconds = cpu_seconds_for(limits_.time_limit);
  const platform::CaptureLimits capture{.time_limit = limits_.time_limit, .output_limit = limits_.answer_limit};
  auto run = platform::run_and_capture(helper_.string(), {}, capture, json::to_text(request));
  if (!run) {
    return std::unexpected(Error::with_text(
        ErrorKind::Unsupported, fmt::format("Git inspection is not available: {}", run.error().text())));
  }
  // The specific causes are tested first, so that a helper stopped for time or size is reported as
  // such even if it also shows a signal or a failing exit status.
  if (run->timed_out) return unreadable(request.command, "its inspection took too long and was stopped");
  if (run->output_limit_reached) return unreadable(request.command, "its inspection answered too much");
  if (run->signal || run->exit_status != 0) return unreadable(request.command, "its inspection ended abnormally");
  return std::move(run->out);
}

}  // namespace tx::viewers
