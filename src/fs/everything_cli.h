// The desktop-search tool's command-line program "es.exe": finding a copy
// that answers, describing it as a provider, and one search through it with
// its CSV output turned into hits.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fs/everything_limits.h"
#include "fs/search_records.h"

namespace tx::fs {

// Where the program may be, in the order tried: the bare name "es.exe"
// (found through PATH), then the install folders below "ProgramFiles",
// "ProgramFiles(x86)" and "LOCALAPPDATA" where those are set to UTF-8.
std::vector<std::string> everything_cli_candidates();

// The program's trimmed standard output when it started, exited with 0
// within `limit` and printed something besides white space; else none.
std::optional<std::string> run_program_capture_output(const std::string& program,
                                                      const std::string& argument,
                                                      std::chrono::milliseconds limit);

// The first candidate, exactly as listed, that answers "-version". One
// that is "es.exe" (ASCII case folded) is run by its bare name through
// PATH; any other is run only when it exists.
std::optional<std::string> probe_everything_cli(std::span<const std::string> candidates,
                                                std::chrono::milliseconds version_limit);

SearchProviderStatus locate_everything_cli(std::span<const std::string> candidates,
                                           const EverythingLimits& limits);

// The program's arguments for a request, the search text last; none when
// the request has no search term at all (a folder alone does not count).
std::optional<std::vector<std::string>> everything_cli_arguments(const SearchRequest& request);

// CSV as the program writes it: records by line feed, fields by comma,
// double quotes opening quoted stretches anywhere in a field; blank
// records are dropped.
std::vector<std::vector<std::string>> parse_everything_csv(std::string_view text);

// Errors carry the text the search falls back with: "Everything CLI
// executable is unavailable.", "Failed to run es.exe: {}", the program's
// own standard error, or "es.exe returned {}".
Result<std::vector<SearchHit>> search_with_everything_cli(const SearchRequest& request,
                                                          const SearchProviderStatus& status,
                                                          std::chrono::milliseconds time_limit);

}  // namespace tx::fs
