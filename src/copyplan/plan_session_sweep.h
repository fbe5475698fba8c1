// Removing the plan sessions that ended processes left behind: a session
// goes once its manifest is a day old and no process has its owner's id any
// more. Two processes may sweep at once; every step tolerates the other
// having removed the session first, and nothing is ever reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace tx::copyplan {

inline constexpr std::chrono::seconds kStalePlanSessionAge{86400};

// `now` is taken once by the caller (the scan, at its start). Only a folder
// "tx-plan-v1-{pid}-{digits}-{digits}" that holds nothing but a regular
// "manifest.bin" is removed; links are never followed.
void remove_stale_plan_sessions(const std::filesystem::path& root,
                                std::chrono::system_clock::time_point now);

// True when no process has the id (the owner is gone). Ids no process can
// have (0, or past the largest process id) count as gone without asking
// the kernel, which would read them as process groups.
bool plan_session_owner_is_gone(std::uint64_t pid);

}  // namespace tx::copyplan
