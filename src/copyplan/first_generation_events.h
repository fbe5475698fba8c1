// "operation-progress" and "operation-complete": how work that has no
// operation id (the simple copy, move and delete commands, archive jobs run
// without an id) tells every window how it goes. Sending never fails the
// work: a payload that cannot be written or delivered is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tx::core {
class App;
}

namespace tx::copyplan {

inline constexpr std::string_view kOperationProgressEvent = "operation-progress";
inline constexpr std::string_view kOperationCompleteEvent = "operation-complete";

void send_operation_progress_event(core::App& app, std::string_view operation,
                                   std::string_view current_file, std::uint64_t bytes_copied,
                                   std::uint64_t bytes_total, std::uint64_t files_completed,
                                   std::uint64_t files_total);

// `success` is always true: a failure is told by the work's own reply.
void send_operation_complete_event(core::App& app, std::string_view operation,
                                   std::uint64_t files_count,
                                   std::optional<std::string> error = std::nullopt);

}  // namespace tx::copyplan
