/*
 * Turns an accepted request into the form the queue stores, and later tests that stored form
 * against the disk. Preparation validates the request, tests the class of its paths, inspects the
 * local objects and then moves the request into the result, so a failure on the way yields an
 * error and no partial form. A composite form is a provider form with guarded outputs and another
 * route. At the claim the route picks the type to decode and the recheck to run.
 */
#include "operations/queued_operation_preparation.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "json/json.h"
#include "operations/queued_identity_checks.h"
#include "operations/queued_item_identity.h"
#include "operations/queued_operation_rules.h"

namespace tx::operations {
namespace {

using records::LocalObjectIdentity;
using records::QueuedFileOperation;

// Preparation writes these two values and both claim checks compare against them; a provider form
// stored under another route would be decoded as a local one.
constexpr std::string_view kProviderRoute = "provider";
constexpr std::string_view kCompositeRoute = "composite";

// Sources in order, then the destination.
template <class Test>
bool every_path(const QueuedFileOperation& request, Test test) {
  if (!std::ranges::all_of(request.sources, test)) return false;
  // A request without a destination, such as a delete, passes on its sources alone.
  return !request.destination || test(*request.destination);
}

}  // namespace

Result<PreparedLocalOperation> prepare_local_operation(QueuedFileOperation request) {
  TX_TRY(validate_queued_operation(request));
  if (!every_path(request, [](std::string_view path) { return is_local_absolute_path(path); })) {
    return fail_text(ErrorKind::Invalid, "Queued local operations require absolute local paths");
  }
  PreparedLocalOperation prepared;
  prepared.sources.reserve(request.sources.size());
  for (const std::string& source : request.sources) {
    // Identities keep the order of the request, so sources[i] belongs to request.sources[i]; the
    // first failed inspection ends the preparation.
    prepared.sources.push_back(TX_TRY(inspect_queued_item(source)));
  }
  if (request.destination) prepared.destination = TX_TRY(inspect_queued_item(*request.destination));
  // Moved last, because the inspections above still read the paths from it.
  prepared.request = std::move(request);
  return prepared;
}

Result<PreparedProviderOperation> prepare_provider_operation(QueuedFileOperation request,
                                                             std::string owner_token) {
  TX_TRY(validate_queued_operation(request));
  if (!is_queue_token(owner_token)) {
    return fail_text(ErrorKind::Invalid, "Invalid provider owner token");
  }
  const auto accepted = [](std::string_view path) {
    return local_part(path).has_value() || is_provider_path(path);
  };
  if (!every_path(request, accepted)) {
    return fail_text(ErrorKind::Invalid,
                     "Queued provider operations require absolute or provider paths");
  }
  PreparedProviderOperation prepared;
  for (const std::string& source : request.sources) {
    const auto local = local_part(source);
    // Skipping makes local_sources shorter than request.sources, so indexes do not match and each
    // identity is stored with its path. "/a.zip::x" and "/a.zip::y" give two entries for "/a.zip".
    if (!local) continue;
    LocalObjectIdentity identity = TX_TRY(inspect_queued_item(*local));
    // The path is copied because local is a view into the request, which is moved away below.
    prepared.local_sources.emplace_back(std::string(*local), std::move(identity));
  }
  if (request.destination) {
    if (const auto local = local_part(*request.destination)) {
      LocalObjectIdentity identity = TX_TRY(inspect_queued_item(*local));
      prepared.local_destination.emplace(std::string(*local), std::move(identity));
    }
  }
  prepared.route = kProviderRoute;
  prepared.owner_token = std::move(owner_token);
  prepared.request = std::move(request);
  return prepared;
}

Result<PreparedProviderOperation> prepare_composite_operation(
    QueuedFileOperation request, std::string owner_token,
    std::span<const std::string> guarded_outputs) {
  PreparedProviderOperation prepared =
      TX_TRY(prepare_provider_operation(std::move(request), std::move(owner_token)));
  TX_TRY(collect_guarded_outputs(prepared, guarded_outputs));
  // Replaces the "provider" that the provider preparation has set.
  prepared.route = kCompositeRoute;
  return prepared;
}

namespace {

// Whether the document's top-level "route" is a provider route; a document
// that is no object, or whose text is broken, is read as a local form.
bool text_names_provider_route(std::string_view text) {
  json::TextReader reader(text);
  if (reader.peek() != json::ValueKind::Object) return false;
  reader.begin_object();
  std::string key;
  while (reader.next_key(key)) {
    if (key == "route" && reader.peek() == json::ValueKind::String) {
      const std::string route = reader.read_string();
      return route == kProviderRoute || route == kCompositeRoute;
    }
    // The value has to be consumed before the next key can be read; a "route" that is not a string
    // is passed over here too.
    reader.skip_value();
  }
  return false;
}

}  // namespace

Result<void> check_claimed_operation(std::string_view stored_text) {
  std::optional<PreparedProviderOperation> provider;
  std::optional<PreparedLocalOperation> local;
  try {
    if (text_names_provider_route(stored_text)) {
      provider.emplace(json::from_text<PreparedProviderOperation>(stored_text));
    } else {
      local.emplace(json::from_text<PreparedLocalOperation>(stored_text));
    }
  } catch (const json::Error&) {
    // The text reader's words carry a position; the refusal is the value's.
    return check_claimed_operation(json::parse_value(stored_text));
  }
  // Stands outside the try block, so the fallback covers reading errors and not the recheck.
  // Exactly one of the two forms is set here.
  return provider ? recheck_provider_queued_operation(*provider)
                  : recheck_local_queued_operation(*local);
}

Result<void> check_claimed_operation(const json::Value& stored) {
  // Stays false for a document that is no object or has no string "route", which is then decoded
  // as a local form.
  bool provider = false;
  if (stored.is_object()) {
    const auto route = stored.find("route");
    if (route != stored.end() && route->is_string()) {
      const auto& text = route->get_ref<const std::string&>();
      provider = text == kProviderRoute || text == kCompositeRoute;
    }
  }
  if (provider) {
    const auto prepared = TX_TRY(json::try_from_value<PreparedProviderOperation>(stored));
    return recheck_provider_queued_operation(prepared);
  }
  const auto prepared = TX_TRY(json::try_from_value<PreparedLocalOperation>(stored));
  return recheck_local_queued_operation(prepared);
}

}  // namespace tx::operations
