// The prepared forms that the queue stores with an entry: the request as
// accepted and the identity of every local object it involves, checked again
// when the entry is claimed.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "records/local_object_records.h"
#include "records/queue_records.h"

namespace tx::operations {

// A local path with the identity recorded for it.
using IdentifiedPath = std::pair<std::string, records::LocalObjectIdentity>;
// An output path with its identity, or none when nothing existed there.
using GuardedOutput = std::pair<std::string, std::optional<records::LocalObjectIdentity>>;

struct PreparedLocalOperation {
  records::QueuedFileOperation request;
  // One per source of the request, in the same order.
  std::vector<records::LocalObjectIdentity> sources;
  std::optional<records::LocalObjectIdentity> destination;
  friend bool operator==(const PreparedLocalOperation&, const PreparedLocalOperation&) = default;
};

struct PreparedProviderOperation {
  // "provider" or "composite"; only this form has a route, which tells a
  // stored provider entry from a local one.
  std::string route;
  std::string owner_token;
  records::QueuedFileOperation request;
  std::vector<IdentifiedPath> local_sources;
  std::optional<IdentifiedPath> local_destination;
  std::vector<GuardedOutput> guarded_outputs;
  friend bool operator==(const PreparedProviderOperation&,
                         const PreparedProviderOperation&) = default;
};

}  // namespace tx::operations

template <>
struct tx::json::RecordTraits<tx::operations::PreparedLocalOperation> {
  using R = tx::operations::PreparedLocalOperation;
  static constexpr std::string_view name = "PreparedLocalOperation";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      required("request", &R::request),
      required("sources", &R::sources),
      optional("destination", &R::destination),
  };
};

template <>
struct tx::json::RecordTraits<tx::operations::PreparedProviderOperation> {
  using R = tx::operations::PreparedProviderOperation;
  static constexpr std::string_view name = "PreparedProviderOperation";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      required("route", &R::route),
      required("ownerToken", &R::owner_token),
      required("request", &R::request),
      required("localSources", &R::local_sources),
      optional("localDestination", &R::local_destination),
      required("guardedOutputs", &R::guarded_outputs),
  };
};
