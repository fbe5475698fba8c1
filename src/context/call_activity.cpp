/*
 * Asks an audio probe which programs are recording and reduces them to a sorted list of
 * categories. The walk connects first, then goes from endpoints to sessions to program names, and
 * looks each name up in a fixed table. Trouble with the connection or the endpoint list fails the
 * call; trouble further down clears the complete flag and the walk goes on.
 */
#include "context/call_activity.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

namespace tx::context {
namespace {

constexpr std::size_t kMaxEndpoints = 64;
constexpr std::size_t kMaxSessionsPerEndpoint = 512;

// Names must be in lower case, since the lookup folds its input: "Teams.EXE" is found as
// "teams.exe". Keep the size equal to the number of rows, as spare slots would be empty names that
// match an empty image name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kCallApplications = {{
    {"teams.exe", "teams"},
    {"ms-teams.exe", "teams"},
    {"slack.exe", "slack"},
    {"chrome.exe", "browser"},
    {"msedge.exe", "browser"},
    {"firefox.exe", "browser"},
    {"brave.exe", "browser"},
    {"opera.exe", "browser"},
    {"vivaldi.exe", "browser"},
    // The names the same programs run under here.
    {"teams", "teams"},
    {"teams-for-linux", "teams"},
    {"slack", "slack"},
    {"firefox", "browser"},
    {"firefox-esr", "browser"},
    {"firefox-bin", "browser"},
    {"chrome", "browser"},
    {"chromium", "browser"},
    {"msedge", "browser"},
    {"brave", "browser"},
    {"opera", "browser"},
    {"vivaldi-bin", "browser"},
}};

std::string fold_ascii(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

}  // namespace

std::optional<std::string_view> classify_call_application(std::string_view image_name) {
  const std::string folded = fold_ascii(image_name);
  for (const auto& [name, category] : kCallApplications) {
    if (folded == name) return category;
  }
  return std::nullopt;
}

Result<CallActivity> collect_call_activity(AudioSessionProbe& probe) {
  if (!probe.connect()) {
    return fail_text(ErrorKind::Unsupported, "Audio session inspection unavailable");
  }
  auto endpoints = probe.endpoints();
  if (!endpoints) return fail_text(ErrorKind::Unsupported, "Audio capture endpoints unavailable");
  if (endpoints->size() > kMaxEndpoints) {
    return fail_text(ErrorKind::TooLarge, "Too many audio endpoints");
  }
  CallActivity activity;
  for (const auto& endpoint : *endpoints) {
    auto sessions = probe.sessions(endpoint);
    // An endpoint with 513 sessions is skipped whole, one with 512 is still walked.
    if (!sessions || sessions->size() > kMaxSessionsPerEndpoint) {
      activity.complete = false;
      continue;
    }
    for (const auto& session : *sessions) {
      if (!session.active || session.process_id == 0) continue;
      auto image = probe.image_name(session.process_id);
      if (!image) {
        activity.complete = false;
        continue;
      }
      const auto category = classify_call_application(*image);
      // A program outside the table is passed over without making the answer incomplete. Chrome
      // and Firefox recording together give "browser" once.
      if (!category || std::ranges::find(activity.sources, *category) != activity.sources.end()) {
        continue;
      }
      activity.sources.emplace_back(*category);
    }
  }
  // Makes the answer independent of the order in which the probe lists endpoints and sessions.
  std::ranges::sort(activity.sources);
  return activity;
}

Result<std::string> process_image_name(std::uint32_t process_id) {
  std::error_code error;
  const auto image =
      std::filesystem::read_symlink("/proc/" + std::to_string(process_id) + "/exe", error);
  if (error) return fail_errno(error.value());
  return image.filename().string();
}

}  // namespace tx::context
