/*
 * Serves one git command in the helper process, from confinement to a single line of JSON. The
 * file system barrier goes up before any input is read, whereas the resource limits have to wait,
 * because their values arrive inside the request. Failures on the way are written as answers
 * carrying an error text and still return 0; a return of 1 means that the answer could not be
 * written in full.
 */
#include "viewers/git_inspection_helper.h"

#include <signal.h>
#include <sys/prctl.h>

#include <fmt/format.h>

#include "platform/file_handle.h"
#include "viewers/git_helper_confinement.h"
#include "viewers/git_inspection_records.h"
#include "viewers/git_repository.h"

namespace tx::viewers {
namespace {

// The flush belongs to the check: fwrite may only fill the buffer, and a broken pipe then shows
// when the bytes leave it.
template <class T>
int write_answer(std::FILE* out, const GitInspectionAnswer<T>& answer) {
  const std::string text = json::to_text(answer) + "\n";
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
  return written ? 0 : 1;
}

template <class T>
int write_result(std::FILE* out, Result<T> result) {
  GitInspectionAnswer<T> answer;
  if (result) {
    answer.value = std::move(*result);
  } else {
    answer.error = result.error().text();
  }
  return write_answer(out, answer);
}

// The bool is a placeholder: an absent value is omitted from the JSON, so the host can read this
// answer as a GitInspectionAnswer of whichever type it expects.
int write_error(std::FILE* out, std::string text) {
  return write_answer(out, GitInspectionAnswer<bool>{std::nullopt, std::move(text)});
}

int run_command(const GitInspectionRequest& request, std::FILE* out) {
  const std::string_view command = request.command;
  if (command == "detect_git_repository") return write_result(out, detect_git_repository(request.path));
  if (command == "get_git_status") return write_result(out, read_git_status(request.path));
  if (command == "get_git_branches") return write_result(out, list_git_branches(request.path));
  if (command == "get_git_history") return write_result(out, read_git_history(request.path, request.limit));
  if (command == "get_git_diff") return write_result(out, read_git_diff(request.path, request.file_path));
  if (command == "get_commit_details") {
    return write_result(out, read_commit_details(request.path, request.commit_hash));
  }
  return write_error(out, fmt::format("Unknown git inspection: {}", command));
}

}  // namespace

int serve_git_inspection(int in_fd, std::FILE* out) {
  // A host that is gone takes its helper along.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (const auto barrier = forbid_file_system_changes(); !barrier) {
    return write_error(out, "Git inspection is not available: " + barrier.error().text());
  }
  const auto text = platform::read_all(in_fd);
  if (!text) return write_error(out, "Git inspection request unreadable: " + text.error().text());
  GitInspectionRequest request;
  try {
    request = json::from_text<GitInspectionRequest>(*text);
  } catch (const std::exception& error) {
    return write_error(out, fmt::format("Git inspection request unreadable: {}", error.what()));
  }
  // A zero in either field leaves that limit unset. The budget counts from the data held at this
  // point, with the request already read.
  limit_helper_resources(request.memory_budget, request.cpu_seconds);
  return run_command(request, out);
}

}  // namespace tx::viewers
