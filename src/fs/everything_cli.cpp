/*
 * Searches files by running the es.exe command line program and reading its CSV output.
 * `locate_everything_cli` tries the candidates and records the one that answers in the provider
 * status, and `search_with_everything_cli` needs that status to start the program. A search then
 * builds the arguments, runs the program under a time limit, parses the records and looks up each
 * path's facts separately, so the size and date columns of the output go unused.
 */
#include "fs/everything_cli.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fs/directory_listing.h"
#include "fs/everything_item.h"
#include "fs/everything_query.h"
#include "fs/white_space.h"
#include "json/utf8.h"
#include "platform/child_process.h"
#include "platform/os_error.h"

namespace tx::fs {
namespace {

constexpr std::string_view kBareCliName = "es.exe";

// "-name" must stay ahead of "-path-column": the search reads field 0 as the name and field 1 as
// the folder. Keep the array size equal to the number of entries, as a larger one would pass empty
// arguments.
constexpr std::array<std::string_view, 17> kFixedCliArguments{
    "-csv", "-no-header", "-n", "500", "-timeout", "1500", "-name", "-path-column", "-size",
    "-dm", "-size-format", "1", "-date-format", "1", "-no-digit-grouping", "-sort", "path"};

// Ignores ASCII case, so "ES.EXE" matches too; the constant itself must stay lowercase.
bool is_bare_cli_name(std::string_view candidate) {
  if (candidate.size() != kBareCliName.size()) return false;
  for (std::size_t i = 0; i < candidate.size(); ++i) {
    char c = candidate[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kBareCliName[i]) return false;
  }
  return true;
}

// How a candidate is started: "es.exe" by its bare name through PATH; any
// other candidate as the file it names, even without a "/" in it.
std::string program_of_candidate(const std::string& candidate) {
  if (is_bare_cli_name(candidate) || candidate.find('/') != std::string::npos) return candidate;
  return "./" + candidate;
}

std::string lossy_cli_text(std::string_view bytes) {
  std::string text;
  append_lossy_utf8(text, bytes);
  return text;
}

std::optional<std::string> utf8_environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !json::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string describe_exit(const platform::CapturedRun& run) {
  if (run.signal) return fmt::format("signal: {}", *run.signal);
  return fmt::format("exit code: {}", run.exit_status);
}

// Without facts, the hit still carries its name, path and provider, and the remaining fields keep
// their defaults.
SearchHit cli_hit(std::string name, std::string path, const std::optional<EverythingItemFacts>& facts) {
  SearchHit hit;
  hit.path = std::move(path);
  hit.name = std::move(name);
  if (facts) {
    hit.is_dir = facts->is_dir;
    hit.size = facts->size;
    hit.modified = facts->modified;
    hit.attributes = format_attribute_letters(facts->attributes);
    hit.cloud_status = facts->cloud_status;
  }
  hit.provider = "everything-cli";
  return hit;
}

// Both bounds are inclusive: with a minimum of 100, size 100 stays and 99 is dropped. An unset
// bound limits nothing.
bool outside_size_bounds(const SearchRequest& request, std::uint64_t size) {
  return (request.size_min && size < *request.size_min) ||
         (request.size_max && size > *request.size_max);
}

}  // namespace

// Order matters, because the probe takes the first candidate that answers: PATH comes before the
// install folders. Folders whose variable is unset or not valid UTF-8 are left out.
std::vector<std::string> everything_cli_candidates() {
  std::vector<std::string> candidates{std::string(kBareCliName)};
  for (const char* variable : {"ProgramFiles", "ProgramFiles(x86)"}) {
    if (const auto base = utf8_environment_value(variable)) {
      candidates.push_back(fmt::format("{}/Everything/es.exe", *base));
      candidates.push_back(fmt::format("{}/Everything 1.5a/es.exe", *base));
    }
  }
  if (const auto base = utf8_environment_value("LOCALAPPDATA"))
    candidates.push_back(fmt::format("{}/Programs/Everything/es.exe", *base));
  return candidates;
}

std::optional<std::string> run_program_capture_output(const std::string& program,
                                                      const std::string& argument,
                                                      std::chrono::milliseconds limit) {
  const std::array<std::string, 1> args{argument};
  const auto run = platform::run_and_capture(program, args, {.time_limit = limit});
  // Failing to start, running out of time, dying by a signal and a nonzero exit all look the same
  // to the caller: no output.
  if (!run || run->timed_out || run->signal || run->exit_status != 0) return std::nullopt;
  const std::string text = lossy_cli_text(run->out);
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  // The trimmed view points into the local text, so it has to be copied before returning.
  return std::string(trimmed);
}

std::optional<std::string> probe_everything_cli(std::span<const std::string> candidates,
                                                std::chrono::milliseconds version_limit) {
  for (const std::string& candidate : candidates) {
    // A bare name is not checked on disk, because it is looked up through PATH only when started.
    if (!is_bare_cli_name(candidate)) {
      struct stat info {};
      // An embedded NUL would cut the C string short and make `stat` check a different path.
      if (candidate.find('\0') != std::string::npos || ::stat(candidate.c_str(), &info) != 0)
        continue;
    }
    if (run_program_capture_output(program_of_candidate(candidate), "-version", version_limit))
      return candidate;
  }
  return std::nullopt;
}

SearchProviderStatus locate_everything_cli(std::span<const std::string> candidates,
                                           const EverythingLimits& limits) {
  SearchProviderStatus status;
  status.provider = SearchProvider::EverythingCli;
  const auto found = probe_everything_cli(candidates, limits.version_probe);
  if (!found) {
    status.message = "es.exe was not found in PATH or common Everything install folders.";
    return status;
  }
  const std::string program = program_of_candidate(*found);
  // The probe keeps only the candidate, so the version is asked for once more. Each run has its
  // own time limit, which means locating can take several times that limit.
  const auto cli_version = run_program_capture_output(program, "-version", limits.version_probe);
  const auto tool_version =
      run_program_capture_output(program, "-get-everything-version", limits.version_probe);
  if (cli_version && tool_version) {
    status.version = fmt::format("ES {} / Everything {}", *cli_version, *tool_version);
  } else if (cli_version) {
    status.version = fmt::format("ES {}", *cli_version);
  } else if (tool_version) {
    status.version = fmt::format("Everything {}", *tool_version);
  }
  // The program answered the probe, so it counts as available even if both version texts are
  // missing now.
  status.available = true;
  status.executable = *found;
  return status;
}

std::optional<std::vector<std::string>> everything_cli_arguments(const SearchRequest& request) {
  const std::vector<std::string> terms = everything_search_terms(request);
  const std::string text = fmt::format("{}", fmt::join(terms, " "));
  // No value means there is nothing to search for, which the search answers with an empty list
  // without starting the program.
  if (is_blank_text(text)) return std::nullopt;
  std::vector<std::string> args(kFixedCliArguments.begin(), kFixedCliArguments.end());
  if (request.is_regex) args.emplace_back("-regex");
  if (everything_path_applies(request)) {
    args.emplace_back("-path");
    args.push_back(request.path);
  }
  // The joined terms travel as one argument, spaces included.
  args.push_back(text);
  return args;
}

// Reads the text in one pass, with `quoted` telling whether separators are data. The line "a
// ""b"".txt",docs gives the fields a "b".txt and docs. A quote that is never closed takes in the
// rest of the text.
std::vector<std::vector<std::string>> parse_everything_csv(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  bool quoted = false;
  const auto end_record = [&] {
    record.push_back(std::move(field));
    // Clearing after the move gives the string a known empty state for the next field.
    field.clear();
    bool blank = true;
    for (const std::string& value : record) blank = blank && value.empty();
    // A record whose fields are all empty is dropped, whether it came from an empty line or one
    // holding only commas.
    if (!blank) records.push_back(std::move(record));
    record.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        // A doubled quote inside quotes stands for one literal quote; the extra step skips its
        // second half.
        field += '"';
        ++i;
      } else {
        quoted = false;
      }
      continue;
    }
    switch (c) {
      case '"': quoted = true; break;
      case ',': record.push_back(std::move(field)); field.clear(); break;
      // Dropping the carriage return outside quotes lets CRLF and LF line ends give the same
      // records.
      case '\r': break;
      case '\n': end_record(); break;
      default: field += c;
    }
  }
  // An unfinished last record counts as if a line feed followed; after a
  // final line feed this adds one blank record, which is dropped.
  end_record();
  return records;
}

Result<std::vector<SearchHit>> search_with_everything_cli(const SearchRequest& request,
                                                          const SearchProviderStatus& status,
                                                          std::chrono::milliseconds time_limit) {
  if (!status.executable)
    return fail_text(ErrorKind::NotFound, "Everything CLI executable is unavailable.");
  const auto args = everything_cli_arguments(request);
  if (!args) return std::vector<SearchHit>{};

  auto run = platform::run_and_capture(program_of_candidate(*status.executable), *args, {.time_limit = time_limit});
  if (!run) return std::unexpected(platform::os_failure("Failed to run es.exe", std::move(run.error())));
  // Checked before the signal and exit status, so a run stopped at its limit is reported as a
  // timeout and not as a failed exit.
  if (run->timed_out) {
    return fail_text(ErrorKind::Busy,
                     fmt::format("Failed to run es.exe: timed out after {}; es.exe was stopped",
                                 describe_time_limit(time_limit)));
  }
  if (run->signal || run->exit_status != 0) {
    const std::string errors = lossy_cli_text(run->err);
    const std::string_view trimmed = trim_white_space(errors);
    // The program's own error text takes precedence; the exit description is used only when that
    // text is blank.
    if (!trimmed.empty()) return fail_text(ErrorKind::Other, std::string(trimmed));
    return fail_text(ErrorKind::Other, fmt::format("es.exe returned {}", describe_exit(*run)));
  }

  std::vector<SearchHit> hits;
  for (auto& fields : parse_everything_csv(lossy_cli_text(run->out))) {
    // Both a name and a folder are needed to form a path, so shorter records are skipped.
    if (fields.size() < 2) continue;
    // The path must be joined before the name is moved into the hit below.
    std::string path = join_everything_result_path(fields[1], fields[0]);
    const auto facts = read_everything_item(path);
    // Size bounds apply only to files with known facts; folders and entries whose facts cannot be
    // read are kept.
    if (facts && !facts->is_dir && outside_size_bounds(request, facts->size)) continue;
    hits.push_back(cli_hit(std::move(fields[0]), std::move(path), facts));
  }
  return hits;
}

}  // namespace tx::fs
