/*
 * Decides whether the files behind a queued entry are still the ones recorded when it was queued.
 * The two recheck functions inspect the recorded paths afresh and compare old and new identities,
 * with a strictness that depends on the path's role: exact for sources and guarded outputs, looser
 * for a destination folder. collect_guarded_outputs runs at queue time and fills the list that
 * recheck_provider_queued_operation later walks, so what one records the other must read the same
 * way, including an empty identity for a path where nothing existed.
 */
#include "operations/queued_identity_checks.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_set>
#include <vector>

#include "operations/queued_item_identity.h"
#include "operations/queued_operation_rules.h"
#include "platform/os_error.h"
#include "records/inspected_object.h"

namespace tx::operations {
namespace {

using records::LocalObjectIdentity;

// Builds the one sentence shared by both roles, so sources and destinations are reported alike.
std::unexpected<Error> changed(ErrorKind kind, std::string_view what, std::string_view path) {
  return fail_text(kind, fmt::format("Queued {} changed while waiting: {}", what, path));
}
std::unexpected<Error> source_changed(std::string_view path) {
  return changed(ErrorKind::Exists, "source", path);
}
std::unexpected<Error> destination_changed(std::string_view path) {
  return changed(ErrorKind::Exists, "destination", path);
}

bool same_link_target(const std::optional<std::string>& recorded,
                      const std::optional<std::string>& now) {
  // A target on one side only is a difference; none on both sides is a match, as for a plain file.
  if (recorded.has_value() != now.has_value()) return false;
  return !recorded || records::same_path_components(*recorded, *now);
}

// The part shared by all three comparisons: which object it is, leaving out size, time and
// attributes.
bool same_object(const LocalObjectIdentity& recorded, const LocalObjectIdentity& now) {
  return recorded.volume_serial == now.volume_serial && recorded.file_id == now.file_id &&
         recorded.object_kind == now.object_kind &&
         same_link_target(recorded.link_target, now.link_target);
}

// A path that cannot be examined is neither state; it travels as the error of the Result.
enum class OutputState : std::uint8_t { Missing, Present };

// lstat: whether anything is at the path. A missing folder on the way is as
// missing as the name itself.
Result<OutputState> probe_output(const std::string& path) {
  // lstat does not follow a final link, so a dangling link counts as present: the name is taken.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return OutputState::Present;
  const int code = errno;
  // Other codes, such as a denied permission, do not prove that the path is free, so they are
  // errors and not Missing.
  if (code == ENOENT || code == ENOTDIR) return OutputState::Missing;
  return platform::fail_os("Cannot inspect queued output", code, path);
}

// "/out//" becomes "/out", while "/" keeps its one slash and stays the root.
std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return path;
}

// The text up to the last component, without the separators before it.
std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // No slash gives an empty parent, and a slash at the front gives the root: "a" yields "" and
  // "/a" yields "/".
  if (slash == std::string_view::npos || slash == 0) return path.substr(0, slash == 0 ? 1 : 0);
  return without_trailing_slashes(path.substr(0, slash));
}

// Looks at whole components, so "a/../b" is caught while "a..b" passes. Needed because the
// containment test compares text and does not resolve "..".
bool has_dot_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (component == "." || component == "..") return true;
    start = end + 1;
  }
  return false;
}

// The components of a path, "/" separating and empty ones dropped.
std::vector<std::string_view> components_of(std::string_view path) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (start < path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) components.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return components;
}

// Below the destination by whole components, byte for byte, and not the
// destination itself.
bool strictly_inside(std::string_view destination, std::string_view output) {
  // Components lose the leading slash, so without this "/out" would seem to contain the relative
  // "out/x".
  if (destination.starts_with('/') != output.starts_with('/')) return false;
  const auto root = components_of(destination);
  const auto inner = components_of(output);
  // The length test excludes the destination itself and keeps std::equal within `inner`. "/out"
  // against "/outer/x" fails because "out" and "outer" differ as components.
  return inner.size() > root.size() && std::equal(root.begin(), root.end(), inner.begin());
}

}  // namespace

bool same_identity(const LocalObjectIdentity& recorded, const LocalObjectIdentity& now) {
  // Rewriting a file in place can leave the object the same; a new size or time is what gives it
  // away.
  return same_object(recorded, now) && recorded.size == now.size &&
         recorded.last_write_time == now.last_write_time && recorded.attributes == now.attributes &&
         recorded.reparse_tag == now.reparse_tag;
}

bool same_local_destination(const LocalObjectIdentity& recorded, const LocalObjectIdentity& now) {
  return same_object(recorded, now) && recorded.reparse_tag == now.reparse_tag;
}

bool same_provider_destination(const LocalObjectIdentity& recorded, const LocalObjectIdentity& now,
                               std::string_view destination) {
  // For "/data/a.zip::docs" the recorded object is the archive itself, so a new size or time is a
  // change. For a plain folder those are expected to move.
  if (destination.contains("::")) return same_identity(recorded, now);
  return same_object(recorded, now);
}

Result<void> recheck_local_queued_operation(const PreparedLocalOperation& prepared) {
  const auto& request = prepared.request;
  // The two lists are matched by index, so unequal lengths must be refused before the loop reads
  // from both.
  if (prepared.sources.size() != request.sources.size()) {
    return fail_text(ErrorKind::Corrupt, "Invalid queued identity record");
  }
  for (std::size_t index = 0; index < request.sources.size(); ++index) {
    const std::string& source = request.sources[index];
    const LocalObjectIdentity now = TX_TRY(inspect_queued_item(source));
    if (!same_identity(prepared.sources[index], now)) return source_changed(source);
  }
  // Without a destination in the request there must be no recorded one either; there is no path to
  // name, so the message ends empty.
  if (!request.destination) {
    if (prepared.destination) return destination_changed("");
    return {};
  }
  const std::string& destination = *request.destination;
  if (!prepared.destination) return destination_changed(destination);
  const LocalObjectIdentity now = TX_TRY(inspect_queued_item(destination));
  if (!same_local_destination(*prepared.destination, now)) return destination_changed(destination);
  return {};
}

Result<void> recheck_provider_queued_operation(const PreparedProviderOperation& prepared) {
  for (const auto& [path, recorded] : prepared.local_sources) {
    const LocalObjectIdentity now = TX_TRY(inspect_queued_item(path));
    if (!same_identity(recorded, now)) return source_changed(path);
  }
  if (prepared.local_destination) {
    const auto& [path, recorded] = *prepared.local_destination;
    const LocalObjectIdentity now = TX_TRY(inspect_queued_item(path));
    // The request's destination, not the recorded path, decides the strictness, since that is
    // where "::" would stand.
    const std::string_view destination =
        prepared.request.destination ? std::string_view(*prepared.request.destination) : "";
    if (!same_provider_destination(recorded, now, destination)) return destination_changed(path);
  }
  for (const auto& [path, recorded] : prepared.guarded_outputs) {
    const OutputState state = TX_TRY(probe_output(path));
    // Absence is compared as well. Missing then and now is fine; gone since, or newly appeared, is
    // a change.
    if (state == OutputState::Missing) {
      if (recorded) return destination_changed(path);
      continue;
    }
    if (!recorded) return destination_changed(path);
    const LocalObjectIdentity now = TX_TRY(inspect_queued_item(path));
    if (!same_identity(*recorded, now)) return destination_changed(path);
  }
  return {};
}

// `guardedOutputs` is assigned in the last step, so a refusal leaves the prepared record as it
// was.
Result<void> collect_guarded_outputs(PreparedProviderOperation& prepared,
                                     std::span<const std::string> outputs) {
  const auto too_many = [] {
    return fail_text(ErrorKind::TooLarge, "Too many queued output paths to validate");
  };
  if (outputs.size() > kMaxGuardedOutputs) return too_many();
  // The destination is dereferenced just below, and the walk up from each output needs it as its
  // end point.
  if (!prepared.request.destination || !prepared.local_destination) {
    return fail_text(ErrorKind::Invalid, "Missing queued destination");
  }
  const std::string_view destination = *prepared.request.destination;

  // Every output and the folders above it up to the destination, each once,
  // in the order first met.
  std::vector<std::string_view> guarded;
  // Holds views into the caller's outputs, which must stay in place until the paths are copied
  // below.
  std::unordered_set<std::string_view> seen;
  for (const std::string& output : outputs) {
    // Being strictly inside is also what ends the walk below: going up folder by folder must then
    // arrive at the destination.
    if (has_dot_component(output) || !strictly_inside(destination, output)) {
      return fail_text(ErrorKind::Invalid, "Queued output is outside its destination");
    }
    for (std::string_view path = without_trailing_slashes(output);
         !records::same_path_components(path, destination); path = parent_of(path)) {
      // A path already seen had its parents added at that time, so the rest of the walk can be
      // skipped. With destination "/out", "/out/a/b" adds itself and "/out/a"; "/out/a/c" then
      // adds itself and stops at "/out/a".
      if (!seen.insert(path).second) break;
      guarded.push_back(path);
      // Counted apart from the outputs, because a few deep paths can bring in many folders.
      if (guarded.size() > kMaxGuardedPaths) return too_many();
    }
  }

  // The disk is looked at from here on, once the whole list has passed the containment and count
  // checks.
  std::vector<GuardedOutput> recorded;
  recorded.reserve(guarded.size());
  for (const std::string_view view : guarded) {
    std::string path(view);
    if (!is_local_absolute_path(path)) {
      return fail_text(ErrorKind::Invalid, "Invalid queued output path");
    }
    std::optional<LocalObjectIdentity> identity;
    // The identity stays empty when nothing is there, which the recheck reads as "must still be
    // missing". An object that vanishes between the two calls makes the inspection fail, and that
    // error is returned.
    if (TX_TRY(probe_output(path)) == OutputState::Present) identity = TX_TRY(inspect_queued_item(path));
    recorded.emplace_back(std::move(path), std::move(identity));
  }
  prepared.guarded_outputs = std::move(recorded);
  return {};
}

}  // namespace tx::operations
