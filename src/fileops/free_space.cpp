/*
 * Measures the space at a destination and keeps prompting until it suffices, the user gives up or
 * it cannot be measured. Each retry runs stat and the probe again, so room made meanwhile counts.
 */
#include "fileops/free_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <limits>

#include "operations/operation_registry.h"

namespace tx::fileops {

std::optional<std::uint64_t> available_bytes(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  const std::uint64_t blocks = info.f_bavail;
  // f_bavail counts units of f_frsize; f_bsize stands in where that is zero.
  const std::uint64_t block_size = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  // Dividing first keeps the product from wrapping to a small number: with 4096-byte blocks, a
  // count of 2^52 or more answers the maximum instead. The zero test guards the division.
  if (block_size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / block_size) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * block_size;
}

bool ensure_destination_free_space(core::App& app, operations::OperationRegistry& registry,
                                   const FreeSpaceRequest& request, const FreeSpaceProbe& probe) {
  if (request.required_bytes == 0) return true;
  for (;;) {
    // A destination that does not exist yet is not measured: its file
    // system is not known until it is made.
    struct stat destination {};
    if (::stat(request.destination.c_str(), &destination) != 0) return true;
    const auto free_bytes = probe(request.destination);
    if (!free_bytes || *free_bytes >= request.required_bytes) return true;
    auto answer = registry.request_operation_prompt(
        app, request.op_id,
        {.op_id = request.op_id,
         .operation = request.operation,
         .item_name = request.label,
         .error = "Insufficient disk space",
         .choices = {"retry", "abort"},
         .reason_code = "insufficient_space",
         .required_bytes = request.required_bytes,
         .available_bytes = *free_bytes,
         .destination_path = request.destination},
        false);
    // No answer stops the work just as abort does.
    if (!answer || answer->choice != operations::PromptChoice::Retry) return false;
  }
}

}  // namespace tx::fileops
