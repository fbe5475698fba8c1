// What the host and the git inspection helper exchange: one request on the
// helper's standard input, one reply on its standard output, each a JSON
// record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.h"

namespace tx::viewers {

struct GitInspectionRequest {
  std::string command;      // the git command's name, "get_git_status"
  std::string path;         // `path` of detect_git_repository, `repoPath` of the others
  std::uint32_t limit = 0;  // get_git_history
  std::string file_path;    // get_git_diff
  std::string commit_hash;  // get_commit_details
  // Bytes the helper may take beyond what it holds when it starts, and the
  // processor time it may use; the host's own time limit comes first.
  std::uint64_t memory_budget = 0;
  std::uint32_t cpu_seconds = 0;
};

// The helper's answer: exactly one of the command's reply (a GitStatus for
// get_git_status) and its error text.
template <class T>
struct GitInspectionAnswer {
  std::optional<T> value;
  std::optional<std::string> error;
};

}  // namespace tx::viewers

template <>
struct tx::json::RecordTraits<tx::viewers::GitInspectionRequest> {
  using R = tx::viewers::GitInspectionRequest;
  static constexpr std::string_view name = "GitInspectionRequest";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      required("command", &R::command),
      required("path", &R::path),
      defaulted("limit", &R::limit),
      defaulted("file_path", &R::file_path),
      defaulted("commit_hash", &R::commit_hash),
      required("memory_budget", &R::memory_budget),
      required("cpu_seconds", &R::cpu_seconds),
  };
};

template <class T>
struct tx::json::RecordTraits<tx::viewers::GitInspectionAnswer<T>> {
  using R = tx::viewers::GitInspectionAnswer<T>;
  static constexpr std::string_view name = "GitInspectionAnswer";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      optional("value", &R::value).omitted_when_absent(),
      optional("error", &R::error).omitted_when_absent(),
  };
};
