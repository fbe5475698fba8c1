/*
 * Answers with a profile's stored paths, reading the store again only when its file no longer
 * matches the remembered stamp. The first `current` finds the store and hands its reader to the
 * second, which stamps the file, tries the memory, and otherwise reads and parses. One profile is
 * remembered at a time, and canonical forms are worked out on each answer, hit or not.
 */
#include "share/profile_restrictions.h"

#include <time.h>

#include <cerrno>

#include "config/config_store.h"
#include "config/settings_store.h"
#include "share/share_context.h"

namespace tx::share {

namespace {

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

bool ProfileRestrictions::FileStamp::operator==(const FileStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         nanoseconds(modified) == nanoseconds(other.modified) && nanoseconds(changed) == nanoseconds(other.changed);
}

Result<std::vector<std::string>> ProfileRestrictions::current(core::App& app, std::string_view profile_id) {
  auto store_path = config::config_store_path(app, "tx-profiles");
  if (!store_path) return fail_text(ErrorKind::Other, store_path.error().text());
  return current(*store_path, profile_id, [&app]() { return config::read_config_document(app, "tx-profiles"); });
}

Result<std::vector<std::string>> ProfileRestrictions::current(
    const std::filesystem::path& store_path, std::string_view profile_id,
    const std::function<Result<std::string>()>& read_document) {
  // Taken before the file is looked at: a change in between gives a time at or past `now`, so the
  // file does not count as settled.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct stat facts {};
  std::optional<FileStamp> stamp;
  if (::stat(store_path.c_str(), &facts) == 0) {
    // A file changed 0.5 s ago is under the default 2 s and gets no stamp: it is read now and the
    // result is not remembered.
    if (S_ISREG(facts.st_mode) && nanoseconds(now) - nanoseconds(facts.st_ctim) >= settle_.count())
      stamp = FileStamp{facts.st_dev, facts.st_ino, facts.st_size, facts.st_mtim, facts.st_ctim};
  } else if (errno == ENOENT) {
    // No store is a state of its own only while no backup could be
    // restored in its place.
    const auto backup = config::config_companion_path(store_path, config::kBackupSuffix);
    if (backup && ::stat(backup->c_str(), &facts) != 0 && errno == ENOENT) stamp = FileStamp{};
  }

  if (stamp) {
    std::lock_guard lock(lock_);
    if (remembered_ && remembered_->stamp == *stamp && remembered_->profile_id == profile_id)
      return with_canonical_forms(remembered_->stored_paths);
  }
  // Looked at before the read: a save landing in between leaves a stamp that
  // no longer matches, so the next request reads again.
  auto document = read_document();
  if (!document) return fail_text(ErrorKind::Other, document.error().text());
  auto stored = profile_paths_from_document(*document, profile_id);
  if (!stored) return fail(std::move(stored).error());
  // A failed read or parse has returned by now, so it never replaces what is remembered.
  if (stamp) {
    std::lock_guard lock(lock_);
    remembered_ = Remembered{*stamp, std::string(profile_id), *stored};
  }
  return with_canonical_forms(std::move(*stored));
}

}  // namespace tx::share
