// Context learning at its working size: a store filled by 100,000 recorded
// actions (5 profiles, 2,000 folders), then suggestions with 100 dismissals,
// in process and through the headless host one call at a time. Prints the
// median and the 99th percentile of each call.
//   context_learning_bench [WORK_DIR [ACTIONS]]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "context/context_learning.h"
#include "context/context_store.h"
#include "host_pipe.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace ctx = tx::context;

// Not constexpr because the second command line argument replaces it. The other sizes stay fixed.
int kActions = 100'000;
constexpr int kProfiles = 5;
constexpr int kFolders = 2'000;
constexpr int kSuggestionCalls = 2'000;
constexpr int kDismissals = 100;

// The same number gives the same path, so recorded actions, dismissals and queries meet on equal
// strings: 85 becomes /home/user/work/area5/folder85.
std::string folder(int n) { return fmt::format("/home/user/work/area{}/folder{}", n % 40, n); }
std::string profile(int n) { return fmt::format("profile-{}", n); }

// Sorts the caller's samples in place, so their call order is lost. It needs at least one sample.
void report(const char* what, std::vector<double>& ms) {
  std::ranges::sort(ms);
  // Takes the sample at q times the count, rounded down and capped at the last index. With 2,000
  // samples the median is index 1000, the upper of the two middle ones, and p99 is index 1980.
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  std::printf("%-48s calls %6zu  median %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", what, ms.size(), at(0.5),
              at(0.99), ms.back());
}

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Deterministic, so both suggestion phases dismiss the same entries for a profile. 37 shares no
// factor with 2,000, so the 100 folder numbers are all different: i = 1 gives a copy from folder
// 37 to 38, i = 60 wraps from 2220 to folder 220. The sub0 to sub6 endings match the navigation
// targets that main() records.
std::vector<ctx::DismissedContextSuggestion> dismissals(int profile_index) {
  std::vector<ctx::DismissedContextSuggestion> out;
  for (int i = 0; i < kDismissals; ++i) {
    const int n = (i * 37) % kFolders;
    if (i % 2 == 0) {
      out.push_back({profile(profile_index), "", "navigate", folder(n) + "/sub" + std::to_string(i % 7)});
    } else {
      out.push_back({profile(profile_index), folder(n), "copy", folder((n + 1) % kFolders)});
    }
  }
  return out;
}

// Escapes only quotes and backslashes, which is enough for the names built here. A control
// character would pass through raw and make the JSON invalid.
std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) kActions = std::atoi(argv[2]);
  // Must be worked out before TMPDIR changes below: temp_directory_path() reads that variable and
  // throws when it names no directory.
  const std::filesystem::path work =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "tx-context-bench";
  // Deletes the whole working directory, also one named on the command line, so that the store
  // starts empty. The same happens after a successful run, so WORK_DIR must hold nothing worth
  // keeping.
  std::filesystem::remove_all(work);
  const auto config = work / "config";
  const auto store = ctx::context_store_path(config);
  // The store's folders must not count as temporary, or nothing is learned.
  ::setenv("TMPDIR", "/nonexistent-tmp", 1);

  // The fixed seed repeats the same actions in each run. All phases draw from this one engine, so
  // an added draw or another action count also changes the folders queried later.
  std::mt19937 random(7);
  std::vector<double> record_ms;
  record_ms.reserve(kActions);
  for (int i = 0; i < kActions; ++i) {
    const int f = static_cast<int>(random() % kFolders);
    const int p = static_cast<int>(random() % kProfiles);
    ctx::ContextActionReport action{.profile = profile(p), .context = folder(f)};
    // Half of the actions are navigations, a quarter copies and a quarter view changes.
    // Navigations choose among seven targets per folder and so repeat often, while copies choose
    // among all 2,000 folders and seldom do.
    switch (random() % 4) {
      case 0:
      case 1:
        action.action = "navigate";
        action.target = folder(f) + "/sub" + std::to_string(random() % 7);
        break;
      case 2:
        action.action = "copy";
        action.target = folder(static_cast<int>(random() % kFolders));
        break;
      default:
        action.action = "view_mode";
        action.target = "thumbnails";
    }
    // The clock starts once the action is built, so formatting its strings is not measured.
    const auto start = Clock::now();
    if (auto recorded = ctx::record_context_action(store, action); !recorded) {
      std::fprintf(stderr, "record failed: %s\n", recorded.error().text().c_str());
      return 1;
    }
    record_ms.push_back(since(start));
  }
  report("record_context_action (filling the store)", record_ms);
  if (auto stats = ctx::get_context_learning_stats(store)) {
    std::printf("store: %lld events, %lld patterns\n", static_cast<long long>(stats->recent_events),
                static_cast<long long>(stats->learned_patterns));
  }

  std::vector<double> suggest_ms;
  std::size_t found = 0;
  for (int i = 0; i < kSuggestionCalls; ++i) {
    const int p = i % kProfiles;
    const auto dismissed = dismissals(p);
    const std::string context = folder(static_cast<int>(random() % kFolders));
    const auto start = Clock::now();
    auto suggestions = ctx::get_context_suggestions(store, profile(p), context, dismissed);
    // Taken before the error check and while the result is still alive, so freeing the suggestions
    // is not counted.
    suggest_ms.push_back(since(start));
    if (!suggestions) {
      std::fprintf(stderr, "suggestions failed: %s\n", suggestions.error().text().c_str());
      return 1;
    }
    found += suggestions->size();
  }
  report("get_context_suggestions, 100 dismissals", suggest_ms);
  std::printf("suggestions per call: %.1f\n", static_cast<double>(found) / kSuggestionCalls);

  // Started only after the in-process phases, on the configuration folder they filled. The
  // constructor does not wait for the host to be ready, so the first call's time can include its
  // startup.
  tx::bench::HostPipe host(TX_HEADLESS_PATH, config.string());
  std::vector<double> host_ms;
  for (int i = 0; i < kSuggestionCalls; ++i) {
    const int p = i % kProfiles;
    std::string list = "[";
    for (const auto& d : dismissals(p)) {
      if (list.size() > 1) list += ',';
      list += fmt::format("[{},{},{},{}]", json_text(d.profile), json_text(d.context), json_text(d.action),
                          json_text(d.target));
    }
    list += "]";
    // Doubled braces come out as single ones. The dismissals go in as arrays of four strings:
    // profile, context, action, target.
    const std::string line = fmt::format(
        R"({{"id":{},"cmd":"get_context_suggestions","args":{{"profile":{},"context":{},"dismissed":{}}}}})", i,
        json_text(profile(p)), json_text(folder(static_cast<int>(random() % kFolders))), list);
    // The request is already formatted, so this times the pipe, the host's work and reading the
    // reply. With one call in flight, the next line with an id is taken as its answer without
    // comparing the number.
    const auto start = Clock::now();
    host.send(line + "\n");
    std::string reply;
    // Replies carry an id; anything else is an event.
    while (host.read_line(reply) && reply.find("\"id\"") == std::string::npos) {
    }
    host_ms.push_back(since(start));
    // If the host ends before writing anything, the reply is still empty and fails this test too.
    if (reply.find("\"ok\"") == std::string::npos) {
      std::fprintf(stderr, "host reply: %s\n", reply.c_str());
      return 1;
    }
  }
  report("get_context_suggestions via tarvex-headless", host_ms);
  std::filesystem::remove_all(work);
  return 0;
}
