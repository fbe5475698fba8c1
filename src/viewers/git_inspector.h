// The host's side of git inspection. libgit2 can crash, loop for ever or
// allocate without bound on a damaged repository, so no git command runs
// libgit2 in this process: each starts the helper program (a process of its
// own, unable to change any file, with a memory budget and processor time
// of its own), hands it the request and reads its answer, and a helper that
// dies, runs past the time limit or answers too much is answered with the
// command's failure text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "viewers/git_inspection_records.h"

namespace tx::viewers {

struct GitInspectionLimits {
  // Long enough for the status of a large working tree on a cold disk.
  std::chrono::milliseconds time_limit{30'000};
  std::uint64_t memory_budget = std::uint64_t{1} << 30;
  // The largest answer read back; a patch or status past it is refused.
  std::size_t answer_limit = std::size_t{64} << 20;
};

// The helper installed beside the running executable.
std::filesystem::path default_git_inspection_helper();

// The text that ends "the repository could not be read" for `command` when
// its helper failed (`reason`): the command's own failure phrase first.
std::string unreadable_repository_text(std::string_view command, std::string_view reason);

// A managed state where one is registered (tests name their helper and
// limits); the installed helper with the default limits otherwise.
class GitInspector {
 public:
  explicit GitInspector(std::filesystem::path helper = default_git_inspection_helper(),
                        GitInspectionLimits limits = {});

  // Runs `request` in a helper and gives the command's reply or its error
  // text. Blocks for at most the time limit; safe from any thread.
  template <class T>
  Result<T> inspect(GitInspectionRequest request) const {
    const std::string output = TX_TRY(run_helper(request));
    GitInspectionAnswer<T> answer;
    try {
      answer = json::from_text<GitInspectionAnswer<T>>(output);
    } catch (const std::exception&) {
      return garbled(request.command);
    }
    if (answer.error) return std::unexpected(Error::with_text(ErrorKind::Other, std::move(*answer.error)));
    if (!answer.value) return garbled(request.command);
    return std::move(*answer.value);
  }

 private:
  // The helper's standard output once it ended normally.
  Result<std::string> run_helper(GitInspectionRequest& request) const;
  static std::unexpected<Error> garbled(std::string_view command);

  std::filesystem::path helper_;
  GitInspectionLimits limits_;
};

}  // namespace tx::viewers
