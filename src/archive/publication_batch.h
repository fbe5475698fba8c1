// Files written out of an archive, published in batches: a new file's name
// appears only after its data is on disk, as with a flush per file, but one
// flush of the file system before a batch of names (and one after the last)
// stands for a flush of every file and folder (a journal commit each). A
// full batch is published on a thread of its own while the next one is
// written, so the wait for the disk overlaps the decoding. A file that
// replaces another takes the full publication (receipt, backup, swap) at
// once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive/extracted_file_writer.h"
#include "operations/admission_state.h"

namespace tx::core {
class App;
}

namespace tx::archive {

class PublicationBatch {
 public:
  // The admission the publishing steps hold; none where the caller asks
  // for none.
  using Admission = std::function<Result<std::optional<operations::OperationAdmission>>()>;

  PublicationBatch(core::App& app, bool overwrite, Admission admission)
      : app_(app), overwrite_(overwrite), admission_(std::move(admission)) {}

  PublicationBatch(const PublicationBatch&) = delete;
  PublicationBatch& operator=(const PublicationBatch&) = delete;
  ~PublicationBatch();

  // Whether a file waiting to be published is for `target`.
  bool holds(const std::filesystem::path& target) const {
    return targets_.contains(target.string()) || in_flight_targets_.contains(target.string());
  }

  // Publishes the closed staged file at `target` (below `folder`'s root):
  // replacing a file now, a new file with its batch. `name` quotes the entry
  // in a refusal of its path; `bytes` is its size. The hold is kept until
  // the file is published: one that is not (a failure, a batch given up) is
  // removed with it.
  Result<void> publish(const DestinationFolder& folder, StagedFileHold hold, const std::filesystem::path& staged,
                       const std::filesystem::path& target, std::string_view name, std::uint64_t bytes);

  // Publishes the files that wait, once after the work, whatever its end:
  // their names are on disk when it returns.
  Result<void> flush();

 private:
  struct Pending {
    StagedFileHold hold;
    std::filesystem::path staged;
    std::filesystem::path target;
    std::string name;
  };
  Result<void> publish_one(const Pending& file);
  Result<void> publish_batch(const std::vector<Pending>& batch);
  // The batch being published on its own thread, if any: its outcome.
  Result<void> wait_in_flight();
  // Data first, then names: the flush before a batch's names also carries
  // the names of the batch before, so only the last batch needs one after.
  Result<void> publish_pending(bool last);

  core::App& app_;
  bool overwrite_;
  Admission admission_;
  const DestinationFolder* folder_ = nullptr;
  std::vector<Pending> pending_;
  std::unordered_set<std::string> targets_;
  std::uint64_t bytes_ = 0;
  bool names_unflushed_ = false;
  std::future<Result<void>> in_flight_;
  std::unordered_set<std::string> in_flight_targets_;
};

}  // namespace tx::archive
