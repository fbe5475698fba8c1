/*
 * Carries a viewer window's request to the main window and the answer back. `ask_main_window`
 * checks the request against the viewer's registration, parks it under a random id, sends the main
 * window that id and waits; the main window claims the request by its id and later answers it,
 * which wakes the waiter. Registrations and parked requests are shared state, reached here only
 * inside the callbacks of `with_resources` and `with_pending`. The answer or the waiter's
 * clean-up, whichever comes first, removes the parked entry, so a late answer finds nothing.
 */
#include "viewers/viewer_broker.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "json/utf8.h"
#include "platform/secure_random.h"
#include "viewers/viewer_texts.h"

namespace tx::viewers {
namespace {

// Measured on the arguments written as compact JSON, not on the text the viewer sent.
constexpr std::size_t kMaxArgumentBytes = 1'048'576;
constexpr std::uint64_t kMaxChunkLength = 1'048'576;
constexpr std::size_t kMaxPathList = 1000;
constexpr std::size_t kRequestIdBytes = 32;

// The kind is the same for every refusal, so only the text tells one from another.
std::unexpected<Error> broker_failure(std::string_view text) {
  return fail_text(ErrorKind::Other, std::string(text));
}

// Which rule a command's arguments must pass, so commands of the same shape share one check.
enum class CheckKind : std::uint8_t { Paths, Chunk, PathExists, Provider, Sqlite, ExternalLink };

struct CommandCheck {
  std::string_view command;
  CheckKind kind;
};

// A command without a row is refused. A new row goes before the last one, which the search leaves
// out, and the array size grows with it. Under `Paths`, only the keys in `kPathKeys` and "paths"
// are examined, so a command that takes a path under another name needs that key added first.
constexpr std::array<CommandCheck, 29> kCommandChecks = {{
    {"read_directory", CheckKind::Paths},
    {"read_text_file", CheckKind::Paths},
    {"read_binary_file", CheckKind::Paths},
    {"get_file_size", CheckKind::Paths},
    {"get_file_metadata", CheckKind::Paths},
    {"get_bulk_metadata", CheckKind::Paths},
    {"get_decoded_image", CheckKind::Paths},
    {"get_image_dimensions", CheckKind::Paths},
    {"get_system_thumbnail", CheckKind::Paths},
    {"get_system_thumbnail_file", CheckKind::Paths},
    {"get_associated_file_icon", CheckKind::Paths},
    {"get_folder_artwork", CheckKind::Paths},
    {"get_directory_content_type", CheckKind::Paths},
    {"calculate_folder_size", CheckKind::Paths},
    {"scan_folder_tree", CheckKind::Paths},
    {"open_file", CheckKind::Paths},
    {"detect_git_repository", CheckKind::Paths},
    {"get_git_status", CheckKind::Paths},
    {"get_git_branches", CheckKind::Paths},
    {"get_git_history", CheckKind::Paths},
    {"get_git_diff", CheckKind::Paths},
    {"get_commit_details", CheckKind::Paths},
    {"read_file_chunk", CheckKind::Chunk},
    {"read_bytes_chunk", CheckKind::Chunk},
    {"path_exists", CheckKind::PathExists},
    {"provider", CheckKind::Provider},
    {"inspect_sqlite_viewer", CheckKind::Sqlite},
    {"open_external_target", CheckKind::ExternalLink},
    {"", CheckKind::Paths},  // never matched: commands are not empty here
}};

// Matched exactly, case included. Each of these that is present gets checked, not just the first.
constexpr std::string_view kPathKeys[] = {"path", "filePath", "directory", "repoPath",
                                          "repositoryPath"};
constexpr std::string_view kProviderMethods[] = {"readDir",      "getStat",       "readFile",
                                                 "getMetadata",  "resolvePath",   "getThumbnail",
                                                 "getFolderSize", "readBinaryFile"};

// The pointer leads into `object` and must not outlive it.
const json::Value* request_member(const json::Value& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A missing value or one that is not a string counts as not admitted, so callers need no type
// check of their own.
bool admits(const ViewerResource& resource, const json::Value* value, bool allow_edited_copies) {
  return value != nullptr && value->is_string() &&
         is_viewer_path_allowed(resource, value->get_ref<const std::string&>(), allow_edited_copies);
}

// An empty list passes, as it names no path to refuse.
bool all_viewer_paths_allowed(const json::Value& list, const ViewerResource& resource) {
  return std::all_of(list.begin(), list.end(),
                     [&](const json::Value& element) { return admits(resource, &element, false); });
}

// Every path given must be admitted, and at least one must be given. An admitted "path" beside a
// "directory" outside the registration is refused, and so are arguments with none of the known
// keys.
Result<void> check_path_arguments(const ViewerResource& resource, const json::Value& args,
                                  bool allow_edited_copies) {
  bool any = false;
  for (const std::string_view key : kPathKeys) {
    const json::Value* value = request_member(args, key);
    if (value == nullptr) continue;
    any = true;
    if (!admits(resource, value, allow_edited_copies)) return broker_failure(kResourceDenied);
  }
  if (const json::Value* paths = request_member(args, "paths")) {
    any = true;
    if (!paths->is_array()) return broker_failure(kInvalidPaths);
    // The size is tested first, so an overlong list costs no path checks: 1000 entries are
    // examined, 1001 are refused at once.
    if (paths->size() > kMaxPathList || !all_viewer_paths_allowed(*paths, resource))
      return broker_failure(kResourceDenied);
  }
  if (!any) return broker_failure(kNoApprovedResource);
  return {};
}

// Zero passes. A missing, negative, fractional or textual length does not, nor does a whole number
// held as a float, such as 4096.0.
bool is_chunk_length(const json::Value* length) {
  if (length == nullptr) return false;
  // Tested before the signed case, so that a value too large for a signed 64-bit integer is
  // compared as it is instead of being converted.
  if (length->is_number_unsigned()) return length->get<std::uint64_t>() <= kMaxChunkLength;
  if (length->is_number_integer()) {
    const auto value = length->get<std::int64_t>();
    return value >= 0 && static_cast<std::uint64_t>(value) <= kMaxChunkLength;
  }
  return false;
}

// Folds ASCII only, which is enough for URL schemes; they compare without regard to case.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<void> check_external_link(const json::Value& args) {
  const json::Value* target = request_member(args, "target");
  if (target == nullptr || !target->is_string()) return broker_failure(kInvalidExternalLink);
  // This grammar requires a scheme and allows no fragment, so a relative reference or a target
  // with "#" is invalid.
  const auto parsed = boost::urls::parse_absolute_uri(target->get_ref<const std::string&>());
  if (!parsed) return broker_failure(kInvalidExternalLink);
  const std::string scheme = lowered(parsed->scheme());
  if (scheme != "http" && scheme != "https" && scheme != "mailto")
    return broker_failure(kExternalLinkDenied);
  // A web link with a user name or password before its host is refused. A mailto address lies in
  // the URL's path, not in its user part, so it passes.
  if (!parsed->encoded_user().empty() || !parsed->encoded_password().empty())
    return broker_failure(kExternalLinkDenied);
  return {};
}

// The local file an answer names, when the parked request is one whose
// answer the viewer loads next through the asset scheme.
std::optional<std::string> granted_file_of(const ViewerRequest& request, const json::Value& value) {
  // Stays empty for commands other than "provider", and for a provider request without a textual
  // method.
  std::string_view method;
  if (request.command == "provider" && request.args.is_object()) {
    if (const json::Value* given = request_member(request.args, "method"); given && given->is_string())
      method = given->get_ref<const std::string&>();
  }
  // Here the answer is itself the file path.
  if (request.command == "get_decoded_image" || request.command == "get_system_thumbnail_file") {
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
  }
  if (request.command == "get_system_thumbnail" ||
      (request.command == "provider" && method == "getThumbnail")) {
    // Here the answer is a URL, and only one in the asset scheme names a local file. Its path is
    // decoded in the same steps as `asset_file_path` uses, so the name found here is the one the
    // asset handler will derive when the viewer loads the URL.
    if (!value.is_string()) return std::nullopt;
    const auto url = boost::urls::parse_uri(value.get_ref<const std::string&>());
    if (!url || lowered(url->scheme()) != "asset") return std::nullopt;
    std::string_view path = url->encoded_path();
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string decoded = percent_decode(path);
    if (!json::is_valid_utf8(decoded)) return std::nullopt;
    return decoded;
  }
  // These answer with an object; it names a file only in the form {"type": "path", "path": "..."}.
  if (request.command == "provider" && (method == "readFile" || method == "readBinaryFile")) {
    if (!value.is_object()) return std::nullopt;
    const json::Value* type = request_member(value, "type");
    const json::Value* path = request_member(value, "path");
    if (type && type->is_string() && *type == "path" && path && path->is_string())
      return path->get<std::string>();
  }
  return std::nullopt;
}

// Adds the answered file to the viewer's granted paths. A path that does not resolve grants
// nothing, and neither does a viewer whose registration went away while the request was parked.
void grant_answered_file(ViewerSecurity& security, const PendingViewerRequest& entry,
                         const json::Value& value) {
  const auto named = granted_file_of(entry.request, value);
  if (!named) return;
  auto canonical = canonicalize_viewer_path(*named);
  if (!canonical) return;
  security.with_resources([&](ViewerResources& resources) {
    const auto found = resources.find(entry.window_label);
    if (found == resources.end()) return;
    auto& granted = found->second.granted_paths;
    // A full list or a path already granted adds nothing; the answer is still delivered, as the
    // caller is not told.
    if (granted.size() >= kMaxGrantedPaths ||
        std::find(granted.begin(), granted.end(), *canonical) != granted.end())
      return;
    granted.push_back(std::move(*canonical));
  });
}

// Finds and removes in one callback, so when an answer and a time-out race for the same id, only
// one of them gets the entry.
std::optional<PendingViewerRequest> take_pending(ViewerSecurity& security, std::string_view id) {
  return security.with_pending([&](PendingViewerRequests& pending) -> std::optional<PendingViewerRequest> {
    const auto found = pending.find(std::string(id));
    if (found == pending.end()) return std::nullopt;
    PendingViewerRequest entry = std::move(found->second);
    pending.erase(found);
    return entry;
  });
}

}  // namespace

// Decides whether a viewer's request may go to the main window. The order settles which refusal a
// request with several faults gets: size, then shape, then command, then that command's own rule.
Result<void> validate_viewer_request(const ViewerResource& resource, const ViewerRequest& request) {
  const json::Value& args = request.args;
  const auto written = compact_json_size(args);
  if (!written) return broker_failure(kInvalidArguments);
  if (*written > kMaxArgumentBytes) return broker_failure(kArgumentsTooLarge);
  if (!args.is_object()) return broker_failure(kInvalidArguments);

  // Stopping one short of the end keeps an empty command from matching the last row.
  const auto check = std::find_if(kCommandChecks.begin(), kCommandChecks.end() - 1,
                                  [&](const CommandCheck& c) { return c.command == request.command; });
  if (check == kCommandChecks.end() - 1) return broker_failure(kCommandDenied);
  switch (check->kind) {
    case CheckKind::Paths:
      return check_path_arguments(resource, args, false);
    case CheckKind::PathExists:
      // The only rule that passes true for edited copies.
      return check_path_arguments(resource, args, true);
    case CheckKind::Chunk:
      if (!is_chunk_length(request_member(args, "length"))) return broker_failure(kChunkLimit);
      return check_path_arguments(resource, args, false);
    case CheckKind::Provider: {
      const json::Value* method = request_member(args, "method");
      if (method == nullptr || !method->is_string()) return broker_failure(kInvalidProviderMethod);
      const json::Value* path = request_member(args, "path");
      if (path == nullptr || !path->is_string()) return broker_failure(kInvalidProviderPath);
      const auto& name = method->get_ref<const std::string&>();
      const bool listed = std::find(std::begin(kProviderMethods), std::end(kProviderMethods), name) !=
                          std::end(kProviderMethods);
      // Both tests share one text, so the viewer is not told whether the method or the path was
      // refused.
      if (!listed || !admits(resource, path, false)) return broker_failure(kProviderDenied);
      return {};
    }
    case CheckKind::Sqlite: {
      const json::Value* path = request_member(args, "path");
      if (path == nullptr || !path->is_string()) return broker_failure(kInvalidSqlitePath);
      // Needs a registration for a single file with a canonical path; a directory registration is
      // refused even when the database lies inside it.
      if (resource.directory || !resource.canonical_path || !admits(resource, path, false))
        return broker_failure(kSqliteDenied);
      return {};
    }
    case CheckKind::ExternalLink:
      return check_external_link(args);
  }
  return broker_failure(kCommandDenied);
}

// `security` and `shell` are held by reference across the wait, so both must outlive the
// coroutine; the label and the request are owned by it.
core::Task<Result<std::string>> ask_main_window(ViewerSecurity& security, shell::Shell& shell,
                                                boost::asio::any_io_executor executor,
                                                std::string label, ViewerRequest request,
                                                std::chrono::steady_clock::duration limit) {
  // This callback ends before the pending requests are touched, so the two are never held together
  // here.
  const Result<void> checked = security.with_resources([&](ViewerResources& resources) -> Result<void> {
    const auto found = resources.find(label);
    if (found == resources.end()) return broker_failure(kNotRegistered);
    return validate_viewer_request(found->second, request);
  });
  if (!checked) co_return std::unexpected(checked.error());

  const std::string id = platform::secure_random_hex(kRequestIdBytes);
  // Shared by this coroutine and the sender in the parked entry, so neither depends on the other
  // living longer.
  auto slot = std::make_shared<ViewerReplySlot>(std::move(executor));
  // An entry replaced under the same id is dropped after the lock.
  std::optional<PendingViewerRequest> replaced;
  const bool parked = security.with_pending([&](PendingViewerRequests& pending) {
    // Counting and inserting happen in one callback; otherwise two requests of the same window
    // could both take its last place. Other windows' entries do not count.
    const auto mine = std::count_if(pending.begin(), pending.end(), [&](const auto& entry) {
      return entry.second.window_label == label;
    });
    if (static_cast<std::size_t>(mine) >= kMaxPendingPerWindow) return false;
    PendingViewerRequest entry{label, std::move(request), ViewerReplySender(slot), false};
    if (auto found = pending.find(id); found != pending.end()) {
      replaced.emplace(std::move(found->second));
      found->second = std::move(entry);
    } else {
      pending.emplace(id, std::move(entry));
    }
    return true;
  });
  replaced.reset();
  if (!parked) co_return broker_failure(kRequestLimit);

  // This return must remove the entry parked above, or it would keep counting against the window's
  // limit.
  if (!shell.has_window(kMainWindowLabel)) {
    take_pending(security, id);
    co_return broker_failure(kHostUnavailable);
  }
  // Sent only after parking, so that even an immediate claim finds the entry. The event carries
  // the id alone; the command and its arguments are handed out by `claim_viewer_request`.
  shell.emit_json(kReadRequestEvent, json::to_text(id), kMainWindowLabel);

  boost::system::error_code ignored;
  // The error code is dropped because the slot tells the outcome: no answer in it after the wait
  // means the time ran out.
  co_await slot->async_wait(limit, boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  std::optional<ViewerAnswer> answer = slot->finish();
  // After a time-out this removes the entry; after an answer it is already gone and the call does
  // nothing.
  take_pending(security, id);

  if (!answer) co_return broker_failure(kTimedOut);
  switch (answer->kind) {
    case ViewerAnswer::Kind::Value:
      co_return std::move(answer->text);
    case ViewerAnswer::Kind::Error:
      // The main window's error text reaches the viewer unchanged.
      co_return broker_failure(answer->text);
    case ViewerAnswer::Kind::Closed:
      break;
  }
  co_return broker_failure(kViewerClosed);
}

// Hands out a copy and leaves the entry parked, because answering still needs the original command
// to decide on a grant. A second claim of the same id is refused.
Result<ViewerRequest> claim_viewer_request(ViewerSecurity& security, std::string_view caller,
                                           std::string_view id) {
  if (caller != kMainWindowLabel) return broker_failure(kOnlyMainOwnsGrants);
  return security.with_pending([&](PendingViewerRequests& pending) -> Result<ViewerRequest> {
    const auto found = pending.find(std::string(id));
    if (found == pending.end()) return broker_failure(kRequestExpired);
    if (found->second.claimed) return broker_failure(kAlreadyClaimed);
    ViewerRequest copy = found->second.request;
    found->second.claimed = true;
    return copy;
  });
}

// Delivers the main window's answer to the waiting viewer. Taking the entry out first means a
// second answer to the same id gets the expired text.
Result<void> answer_viewer_request(ViewerSecurity& security, std::string_view caller,
                                   std::string_view id, std::optional<json::Value> value,
                                   std::optional<std::string> error) {
  if (caller != kMainWindowLabel) return broker_failure(kOnlyMainOwnsGrants);
  std::optional<PendingViewerRequest> entry = take_pending(security, id);
  if (!entry) return broker_failure(kRequestExpired);
  // JSON null counts as no value: it grants nothing, and both are sent as the text "null".
  if (value && value->is_null()) value.reset();
  // Granted before the reply goes out, so a viewer that loads the file as soon as it hears of it
  // is already admitted.
  if (value) grant_answered_file(security, *entry, *value);
  ViewerAnswer answer;
  // When both a value and an error are given, the error is what is sent.
  if (error) {
    answer = {ViewerAnswer::Kind::Error, std::move(*error)};
  } else {
    answer = {ViewerAnswer::Kind::Value, value ? json::to_text(*value) : std::string("null")};
  }
  entry->reply.send(std::move(answer));
  return {};
}

}  // namespace tx::viewers
