// A plan session: the private work folder of one spilled plan,
// "tx-plan-v1-{pid}-{nanoseconds since 1970}-{counter}" directly in the plans
// root, holding exactly one file, "manifest.bin". A session lives as long as
// the writer or the plan that owns it; a process killed meanwhile leaves it
// for the stale-session sweep of a later scan.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "base/error.h"
#include "copyplan/plans_root.h"
#include "platform/file_handle.h"

namespace tx::copyplan {

inline constexpr std::string_view kPlanSessionPrefix = "tx-plan-v1-";
inline constexpr std::string_view kPlanManifestName = "manifest.bin";

// Numbers the creation attempts of one process, from 0. Owned by whoever
// keeps the process-wide copy-planning state; shared by every writer.
class PlanSessionCounter {
 public:
  std::uint64_t take() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> next_{0};
};

// Owns a session folder: dropping it deletes the manifest and then the
// folder (which must then be empty), ignoring every failure. Both are
// reached from the plans root without following a link, so a session
// replaced by a link never costs the link's target its files.
class PlanSession {
 public:
  explicit PlanSession(std::filesystem::path folder) : folder_(std::move(folder)) {}
  PlanSession(PlanSession&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}
  PlanSession& operator=(PlanSession&& other) noexcept;
  PlanSession(const PlanSession&) = delete;
  PlanSession& operator=(const PlanSession&) = delete;
  ~PlanSession() { discard(); }

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path manifest() const { return folder_ / kPlanManifestName; }

 private:
  void discard();

  std::filesystem::path folder_;
};

struct CreatedPlanSession {
  PlanSession session;
  platform::FileHandle manifest;  // open for writing, mode 0600
};

// Opens the plans root (see open_private_plans_root), makes a fresh session
// folder (mode 0700; up to 64 names, a name taken by another writer moves on
// to the next counter value) and creates its manifest with O_EXCL and
// O_NOFOLLOW. Texts: those of the root, "Failed to create copy plan session:
// {}", "Failed to allocate a unique copy plan artifact", "Failed to create
// copy plan: {}" (the new folder is removed again).
Result<CreatedPlanSession> create_plan_session(const PlansRoot& root, PlanSessionCounter& counter);

// The session's manifest, opened for reading at copy time. The files of a
// plan may have been changed since it was written, so the plans root and the
// session folder are checked again to be private (each opened from the one
// above it, no link followed) and the manifest is opened without following a
// link or waiting on a FIFO, and taken only when it is a regular file.
// Texts: those of open_private_folder_at, "Failed to reopen copy plan: {}"
// ("Not a regular file" when it is something else).
Result<platform::FileHandle> reopen_plan_manifest(const PlanSession& session);

}  // namespace tx::copyplan
