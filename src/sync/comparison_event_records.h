// The payload of "sync-session-progress": which session, and its progress
// record with the keys in the order the interface reads them.
#pragma once

#include <cstdint>
#include <string>

#include "json/json.h"
#include "sync/comparison_reply_records.h"

namespace tx::sync {

struct SyncProgressEvent {
  std::string session_id;
  std::uint64_t generation = 0;
  SyncScanProgress status;
};

}  // namespace tx::sync

template <>
struct tx::json::RecordTraits<tx::sync::SyncProgressEvent> {
  using R = tx::sync::SyncProgressEvent;
  static constexpr std::string_view name = "SyncProgressEvent";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("generation", &R::generation),
      required("status", &R::status),
  };
};
