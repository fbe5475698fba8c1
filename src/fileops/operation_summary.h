// The message of a file operation that ended with failures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tx::fileops {

// "{verb} completed with 1 failure after processing {n} item(s): {text}",
// "{verb} completed with {k} failures after processing {n} item(s). First
// failure: {text}", or "{verb} completed" when no text is listed.
std::string summarize_failures(std::string_view verb, const std::vector<std::string>& failures,
                               std::uint64_t processed);

}  // namespace tx::fileops
