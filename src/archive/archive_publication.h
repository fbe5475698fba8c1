// Putting a finished staged file in its destination's place so that a crash,
// a full disk or a failed step never loses both the old and the new content.
// An absent destination is taken by a rename that never replaces. A present
// one is swapped under a receipt (in "archive-publications" of the
// configuration folder) and a ".tx-original-{id}" backup that the start-up
// recovery reads when the process died half-way.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace tx::core {
class App;
}

namespace tx::archive {

struct IdentifiedDigest;

// An overwrite replaces an archive, never a FIFO, a device or a socket (nor
// a link to one): those are refused with "Not a regular file", looked at
// without being opened, since the digest the receipt needs would wait
// forever on a FIFO or never end on /dev/zero. Anything else passes (a
// dangling link is left to the digest, which reports it).
Result<void> refuse_special_destination(const std::filesystem::path& destination);

// `original`, when given, is a digest of the destination taken earlier; it
// is used only while the destination is still exactly that file.
Result<void> publish_staged_archive(core::App& app, const std::filesystem::path& staged,
                                    const std::filesystem::path& destination, bool overwrite,
                                    const IdentifiedDigest* original = nullptr);

// The same with the configuration folder already known.
Result<void> publish_staged_file(const std::filesystem::path& config_dir, const std::filesystem::path& staged,
                                 const std::filesystem::path& destination, bool overwrite,
                                 const IdentifiedDigest* original = nullptr);

// Seams for tests: a hook run at each named step of an overwriting
// publication ("receipt-written", "backup-linked", "backup-partial",
// "swapped", "receipt-deleted"), where a test kills the publisher; and the
// copying swap of file systems without hard links, taken on purpose.
namespace testing {
void set_publication_step_hook(void (*hook)(std::string_view step));
void force_copying_swap(bool on);
}  // namespace testing

}  // namespace tx::archive
