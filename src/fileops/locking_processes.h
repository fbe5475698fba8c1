// The processes that hold an item, as the in-use prompt offers them: each
// with a display name, its image, whether the user may end it from the
// prompt (and if not, why not) and a token that names it for one prompt.
// The lookup only reads; ending one is end_locking_process.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fileops/locking_process_scan.h"
#include "records/operation_prompt_records.h"

namespace tx::fileops {

// The operation id of lookups that only name processes in a message; their
// tokens match no prompt's.
inline constexpr std::string_view kDiagnosticOperationId = "diagnostic";

// A record with the start time the lookup saw (clock ticks since boot, 0 when
// it could not be read), kept for the identity checks before ending it.
struct FoundLockingProcess {
  records::LockingProcess record;
  std::uint64_t start_time = 0;
};

// The processes that hold the file `path` leads to (see
// scan_holding_processes), by ascending pid, each once. Never fails: an item
// nobody holds, or one that cannot be examined, gives an empty list. `op_id`
// and `path` (byte for byte) only enter the tokens.
std::vector<FoundLockingProcess> find_locking_processes(std::string_view op_id,
                                                        std::string_view path);
// The same records without their start times, as the prompt carries them.
std::vector<records::LockingProcess> list_locking_processes(std::string_view op_id,
                                                            std::string_view path);

// "locker-" and the first 16 bytes, in lower-case hex, of the SHA-256 of: the
// op id, a zero byte, the path, a zero byte, the pid (4 bytes little-endian),
// the start time (8 bytes little-endian) and, when known, the image path. It
// changes when the process is replaced under the same pid.
std::string make_locker_token(std::string_view op_id, std::string_view path, std::uint32_t pid,
                              std::uint64_t start_time,
                              const std::optional<std::string>& executable);

// Why the process may not be ended from the prompt, the first that applies:
// its details cannot be read; it is pid 1, a kernel thread or this process;
// it runs in a system service unit other than this process's; its start time
// cannot be read, or differs from the one `listed_start_time` saw; it runs in
// another login session; its owner cannot be read or is another user.
std::optional<std::string> termination_block_reason(const ProcessFacts& process,
                                                    std::optional<std::uint64_t> listed_start_time,
                                                    const ProcessFacts& own,
                                                    uid_t own_effective_uid);

// Whether a failure text reports an item held open: it contains, ignoring
// ASCII case, "in use by another program" or "sharing violation".
bool is_in_use_error_text(std::string_view text);

// The text of an item copy that failed with `code` (shell_error_text.h): for
// the in-use codes, followed by two line breaks and "Used by: " with the
// "{name} (PID {pid})" of each process holding the source, then the
// destination, each named once. A missing privilege on a link source reads
// as the link text.
std::string describe_copy_failure(std::string_view source, std::string_view destination,
                                  std::uint32_t code);
// The same for an error value: in use, or an errno value with a row, as its
// code; any other failure as describe_item_error.
std::string describe_copy_failure(std::string_view source, std::string_view destination,
                                  const Error& error);

}  // namespace tx::fileops
