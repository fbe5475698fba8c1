// What a delete's preparation writes to the health log about itself: the
// start and end of each timed step, the first cancel it noticed and one
// closing summary. The delete's sink adds "opId" and "heartbeatAgeMs" before
// a record is written. Keys are declared in ascending byte order, the order
// the log keeps for every details object. Written only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "json/json.h"

namespace tx::records {

// How often one step ran and how long it took, in whole milliseconds.
struct StepTiming {
  std::uint64_t calls = 0;
  std::uint64_t max_ms = 0;
  std::uint64_t total_ms = 0;
  friend bool operator==(const StepTiming&, const StepTiming&) = default;
};

struct StepStartedRecord {
  std::string event = "step_started";
  std::string step;
};

struct StepFinishedRecord {
  bool cancelled = false;
  std::uint64_t duration_ms = 0;
  std::string event = "step_finished";
  bool failed = false;
  std::string step;
};

struct CancelObservedRecord {
  std::uint64_t elapsed_ms = 0;
  std::string event = "cancel_observed";
  // null before the first step began
  std::optional<std::string> stage;
};

struct PreparationSummaryRecord {
  bool cancelled = false;
  std::uint64_t elapsed_ms = 0;
  std::string event = "summary";
  // by step name, one entry per step that ran
  std::map<std::string, StepTiming, std::less<>> timings;
};

}  // namespace tx::records

template <>
struct tx::json::RecordTraits<tx::records::StepTiming> {
  using R = tx::records::StepTiming;
  static constexpr std::string_view name = "StepTiming";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("calls", &R::calls),
      required("maxMs", &R::max_ms),
      required("totalMs", &R::total_ms),
  };
};

template <>
struct tx::json::RecordTraits<tx::records::StepStartedRecord> {
  using R = tx::records::StepStartedRecord;
  static constexpr std::string_view name = "StepStartedRecord";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("event", &R::event),
      required("step", &R::step),
  };
};

template <>
struct tx::json::RecordTraits<tx::records::StepFinishedRecord> {
  using R = tx::records::StepFinishedRecord;
  static constexpr std::string_view name = "StepFinishedRecord";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("cancelled", &R::cancelled),
      required("durationMs", &R::duration_ms),
      required("event", &R::event),
      required("failed", &R::failed),
      required("step", &R::step),
  };
};

template <>
struct tx::json::RecordTraits<tx::records::CancelObservedRecord> {
  using R = tx::records::CancelObservedRecord;
  static constexpr std::string_view name = "CancelObservedRecord";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("elapsedMs", &R::elapsed_ms),
      required("event", &R::event),
      optional("stage", &R::stage),
  };
};

template <>
struct tx::json::RecordTraits<tx::records::PreparationSummaryRecord> {
  using R = tx::records::PreparationSummaryRecord;
  static constexpr std::string_view name = "PreparationSummaryRecord";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("cancelled", &R::cancelled),
      required("elapsedMs", &R::elapsed_ms),
      required("event", &R::event),
      required("timings", &R::timings),
  };
};
