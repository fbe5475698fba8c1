/*
 * Finds byte-identical media by narrowing the candidates in stages: equal size, then equal sample
 * digest, then equal digest of the whole content. Jobs compute the digests ahead of need, while
 * the scan's thread takes the answers in index order and alone does the grouping and counting. The
 * stages pass on indices into one candidate list, which stays unchanged once collected, so jobs
 * can read it without a lock. A file whose digest fails is counted as an error and left out,
 * whereas cancellation ends the whole scan.
 */
#include "duplicates/exact_scan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "duplicates/analysis_control.h"
#include "duplicates/media_candidates.h"

namespace tx::duplicates {
namespace {

// How often the scan shows a worker's progress through the file it waits for.
constexpr std::chrono::milliseconds kWorkerProgressInterval{100};

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                            : a + b;
}

DuplicateFile exact_member(const MediaCandidate& candidate) {
  return DuplicateFile{.path = candidate.path,
                       .name = std::string(path_file_name(candidate.path)),
                       .size = candidate.size,
                       .modified = candidate.modified,
                       .media_kind = candidate.kind,
                       .similarity = std::nullopt};
}

}  // namespace

Result<DuplicateScanResult> scan_exact_duplicates(const DuplicateMediaScanRequest& request,
                                                  const FingerprintStrategy& strategy,
                                                  const operations::OperationControl* control,
                                                  const ScanProgressContext& progress,
                                                  const ScanWorkers& workers) {
  if (!is_existing_absolute_folder(request.root))
    return fail_text(ErrorKind::Invalid, std::string(kBadRootText));
  if (!request.pictures && !request.videos)
    return fail_text(ErrorKind::Invalid, std::string(kNoMediaTypeText));

  DuplicateScanResult result;
  DuplicateScanStats& stats = result.stats;
  const auto hold_while_paused = [control] { return is_analysis_paused(control); };
  std::vector<MediaCandidate> candidates =
      TX_TRY(collect_media_candidates(request, /*pictures_only=*/false, control, stats));

  // Size stage: the members of each size keep path order (the list is sorted).
  std::map<std::uint64_t, std::vector<std::size_t>> by_size;
  for (std::size_t i = 0; i < candidates.size(); ++i) by_size[candidates[i].size].push_back(i);
  std::vector<std::size_t> sized;
  for (const auto& [size, members] : by_size) {
    // A size that only one file has cannot hold a duplicate, so that file is dropped before its
    // content is read. Sizes 10, 20, 10 leave the indices 0 and 2.
    if (members.size() >= 2) sized.insert(sized.end(), members.begin(), members.end());
  }
  stats.candidate_files = sized.size();

  // Sample stage. Groups are kept in the order they were first met.
  std::vector<std::vector<std::size_t>> sample_groups;
  {
    // The job's i is a place in `sized`, not in `candidates`. The job refers to both lists, so
    // they must outlive this object and keep their elements in place while it exists.
    core::OrderedWorkAhead<Result<std::string>> samples(
        workers.post, workers.count, workers.window(), sized.size(), [&](std::size_t i) {
          const MediaCandidate& candidate = candidates[sized[i]];
          return strategy.sample_digest(candidate.path, candidate.size, control);
        }, hold_while_paused);
    std::unordered_map<std::string, std::size_t> sample_index;  // size and digest
    for (std::size_t i = 0; i < sized.size(); ++i) {
      const MediaCandidate& candidate = candidates[sized[i]];
      TX_TRY(poll_analysis_control(control));
      report_duplicate_scan_progress(
          progress, DuplicateScanProgress{.current_file = candidate.path,
                                          .files_completed = i,
                                          .files_total = stats.candidate_files,
                                          .phase = DuplicateScanPhase::FingerprintingCandidates});
      auto digest = samples.take(i);
      if (!digest) {
        // Only cancellation stops the scan here; a file that cannot be sampled is counted and
        // skipped, and the others go on.
        if (is_analysis_cancelled(digest.error())) return fail(std::move(digest).error());
        ++stats.errors;
        continue;
      }
      ++stats.hashed_files;
      // With the size in the key, files of different sizes cannot meet in one group, whatever
      // their sample digests are.
      std::string key = std::to_string(candidate.size) + ':' + *digest;
      // The value offered is the index the next new group will get, so the map and the list must
      // grow together: the first key gets 0, the next unseen key 1, and a repeated key returns the
      // index it already has.
      const auto [at, inserted] = sample_index.try_emplace(std::move(key), sample_groups.size());
      if (inserted) sample_groups.emplace_back();
      sample_groups[at->second].push_back(sized[i]);
    }
  }
  // Erasing shifts the groups and would make the indices in sample_index wrong; that map has
  // already gone out of scope.
  std::erase_if(sample_groups, [](const auto& group) { return group.size() < 2; });

  // The files to read whole, group after group.
  std::vector<std::size_t> to_verify;
  std::uint64_t bytes_to_verify = 0;
  for (const auto& group : sample_groups) {
    to_verify.insert(to_verify.end(), group.begin(), group.end());
    for (const std::size_t member : group)
      bytes_to_verify = add_saturating(bytes_to_verify, candidates[member].size);
  }

  // Verification stage, one pool job per sample group: its members are read
  // side by side, so copies cost one digest and byte comparisons. A
  // worker's progress through a long file is shown by the scan's thread
  // while it waits for that group's answer; a group the scan's thread reads
  // itself reports its first member after every block, as the digest goes.
  ExactMatchProgress verification(to_verify.size(), bytes_to_verify);
  const std::thread::id scan_thread = std::this_thread::get_id();
  // One counter per file to verify, starting at zero and atomic because a job may write it while
  // the scan's thread reads it. Atomics cannot be moved, so the vector gets its full length at
  // once.
  std::vector<std::atomic<std::uint64_t>> hashed(to_verify.size());
  std::vector<std::size_t> first_of_group;  // its first member's place in to_verify
  for (std::size_t at = 0; const auto& group : sample_groups) {
    // Groups of 3 and 2 members start at 0 and 3, so member 1 of the second group uses counter 4.
    first_of_group.push_back(at);
    at += group.size();
  }
  core::OrderedWorkAhead<Result<MemberDigests>> full_digests(
      workers.post, workers.count, workers.window(), sample_groups.size(), [&](std::size_t g) {
        const auto& group = sample_groups[g];
        const bool on_scan_thread = std::this_thread::get_id() == scan_thread;
        std::vector<std::string> paths;
        paths.reserve(group.size());
        for (const std::size_t member : group) paths.push_back(candidates[member].path);
        const MemberDigestProgress on_block = [&](std::size_t i, std::uint64_t done, std::uint64_t total) {
          // Relaxed order is enough because the counter is only a figure to show; no other data is
          // read on the strength of it.
          hashed[first_of_group[g] + i].store(std::min(done, total), std::memory_order_relaxed);
          // `verification` has no lock, so only the scan's thread may use it. That thread asks for
          // a group while it stands at the first member, so the finished totals fit a report on
          // that member and on no later one.
          if (on_scan_thread && i == 0)
            report_duplicate_scan_progress(progress, verification.report(paths.front(), done, total));
        };
        return full_digests_of_group(strategy, paths, on_block, control);
      }, hold_while_paused);
  // The running place in to_verify. It goes up once per member, including members that failed, and
  // so stays equal to first_of_group[g] + i, the counter the job writes.
  std::size_t k = 0;
  for (std::size_t g = 0; g < sample_groups.size(); ++g) {
    const auto& group = sample_groups[g];
    std::optional<Result<MemberDigests>> digests;
    std::vector<std::pair<std::string, std::vector<std::size_t>>> contents;
    for (std::size_t i = 0; i < group.size(); ++i) {
      const std::size_t member = group[i];
      const MediaCandidate& candidate = candidates[member];
      TX_TRY(poll_analysis_control(control));
      // Only a worker that moved on is reported: a paused or stalled one
      // would otherwise repeat the same figures every tick.
      std::uint64_t shown = 0;
      const auto show_worker_progress = [&] {
        const std::uint64_t done = hashed[k].load(std::memory_order_relaxed);
        if (done == shown) return;
        shown = done;
        report_duplicate_scan_progress(progress, verification.report(candidate.path, done, candidate.size));
      };
      report_duplicate_scan_progress(progress, verification.report(candidate.path, 0, candidate.size));
      // The first member waits for the answer of the whole group; the later members find their
      // digests already there.
      if (!digests) {
        digests.emplace(full_digests.take(g, kWorkerProgressInterval, show_worker_progress));
        if (!*digests) return fail(std::move(*digests).error());  // cancelled
      }
      // Shows bytes counted since the last tick. For later members the job is already done, so
      // their figure goes from 0 straight to the final count.
      show_worker_progress();
      ++k;
      auto& digest = (**digests)[i];
      if (!digest) {
        if (is_analysis_cancelled(digest.error())) return fail(std::move(digest).error());
        ++stats.errors;
      } else {
        // Equal samples do not prove equal content, so one sample group can split here. Digests A,
        // B, A give A two members and B one, and only A becomes a result.
        auto same = std::ranges::find(contents, *digest, &std::pair<std::string, std::vector<std::size_t>>::first);
        if (same == contents.end()) {
          contents.emplace_back(std::move(*digest), std::vector<std::size_t>{member});
        } else {
          same->second.push_back(member);
        }
      }
      // Runs for unreadable members too, so the completed count still reaches the total.
      verification.finish_candidate(candidate.size);
    }
    for (auto& [digest, members] : contents) {
      if (members.size() < 2) continue;
      std::ranges::stable_sort(members, [&](std::size_t a, std::size_t b) {
        return path_components_less(candidates[a].path, candidates[b].path);
      });
      DuplicateGroup out;
      out.id = "sha256:" + digest;
      out.file_size = candidates[members.front()].size;
      out.reclaimable_bytes = exact_group_reclaimable_bytes(out.file_size, members.size());
      for (const std::size_t member : members) out.files.push_back(exact_member(candidates[member]));
      result.groups.push_back(std::move(out));
    }
  }

  // Reached only when the scan succeeds; each failure above returns before it.
  report_scan_finished(progress);
  // Largest saving first. The stable sort keeps groups with equal savings in the order they were
  // found, which follows ascending file size.
  std::ranges::stable_sort(result.groups, std::greater<>{}, &DuplicateGroup::reclaimable_bytes);
  result.algorithm = strategy.descriptor();
  return result;
}

}  // namespace tx::duplicates
