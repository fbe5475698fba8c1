// The queue's replies: the snapshot of its entries and the claim of one.
// Written only; an entry's request is the JSON value the queue keeps for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "operations/stored_request.h"

namespace tx::operations {

// One entry as the window sees it. Pending and running entries share this shape, so the list an
// entry stands in is what tells its state.
struct QueueSnapshotEntry {
  std::string id;
  StoredRequest request;
};

struct QueueSnapshotFailure {
  std::string id;
  std::string message;
};

// Failures are a separate list with a message in place of a request.
struct QueueSnapshot {
  std::vector<QueueSnapshotEntry> pending;
  std::vector<QueueSnapshotEntry> running;
  std::vector<QueueSnapshotFailure> failures;
};

// The reply is a std::optional<QueueClaim>: null when nothing was claimed.
struct QueueClaim {
  // Set both for a successful claim and for one given up, so the window can tell which entry is
  // meant.
  std::string id;
  // The claim handler fills either this or `error`, not both: a request means the entry may run,
  // an error means it has already been abandoned.
  std::optional<StoredRequest> request;
  std::optional<std::string> error;
};

}  // namespace tx::operations

template <>
struct tx::json::RecordTraits<tx::operations::QueueSnapshotEntry> {
  using R = tx::operations::QueueSnapshotEntry;
  static constexpr std::string_view name = "QueueSnapshotEntry";
  static constexpr bool strict = false;
  // The strings are the JSON keys, so renaming a member leaves the reply unchanged while changing
  // a string alters what the window receives.
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("request", &R::request),
  };
};

template <>
struct tx::json::RecordTraits<tx::operations::QueueSnapshotFailure> {
  using R = tx::operations::QueueSnapshotFailure;
  static constexpr std::string_view name = "QueueSnapshotFailure";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("message", &R::message),
  };
};

template <>
struct tx::json::RecordTraits<tx::operations::QueueSnapshot> {
  using R = tx::operations::QueueSnapshot;
  static constexpr std::string_view name = "QueueSnapshot";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("pending", &R::pending),
      required("running", &R::running),
      required("failures", &R::failures),
  };
};

template <>
struct tx::json::RecordTraits<tx::operations::QueueClaim> {
  using R = tx::operations::QueueClaim;
  static constexpr std::string_view name = "QueueClaim";
  static constexpr bool strict = false;
  // `request` and `error` are optional because a claim carries one of them; `id` is present in
  // both cases.
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      optional("request", &R::request),
      optional("error", &R::error),
  };
};
