/*
 * Keeps the open comparison sessions and controls how long each one and its files live. Commands
 * look a session up by id and generation and hold a shared reference while they work on it.
 * Cancelling only raises flags that running work has to notice, while closing also takes the
 * session out of the map. Comparison threads are counted through tickets, so the registry's
 * destructor can cancel everything and then wait for them before removing the work folder.
 */
#include "sync/sync_session.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <utility>

#include "platform/private_temp.h"
#include "sync/sync_work_folders.h"

namespace tx::sync {
namespace {

Error session_text(std::string text) { return Error::with_text(ErrorKind::Other, std::move(text)); }

std::filesystem::path default_work_folder() {
  // This has to stay "{pid}-{ns}" in decimal: the stale-folder sweep reads the owner from the name
  // and skips names of another form.
  const auto name = fmt::format("{}-{}", ::getpid(), unix_nanoseconds_now());
  auto temp = platform::private_temp_folder();
  // Without a private folder the path stays relative and unmade: creating a
  // session's database then fails, as a folder that cannot be made should.
  if (!temp) return std::filesystem::path("tarvex-sync-sessions") / name;
  // The sweep removes only folders whose owning process is gone, so those of other running
  // instances stay.
  remove_stale_sync_work_folders(*temp / "tarvex-sync-sessions");
  return *temp / "tarvex-sync-sessions" / name;
}

// Longest a closing application waits for comparisons to notice their cancel.
constexpr auto kThreadEndWait = std::chrono::seconds(30);

}  // namespace

std::uint64_t unix_nanoseconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would become a huge number if cast to
  // unsigned.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

SyncSession::SyncSession(std::string id_text, std::filesystem::path database, std::string left,
                         std::string right, std::uint64_t session_generation)
    : id(std::move(id_text)),
      database_path(std::move(database)),
      left_root(std::move(left)),
      right_root(std::move(right)),
      generation(session_generation),
      status(SyncScanProgress{.phase = "preparing"}) {}

SyncSession::~SyncSession() { remove_sync_session_files(database_path); }

void remove_sync_session_files(const std::filesystem::path& database_path) {
  std::error_code ignored;
  std::filesystem::remove(database_path, ignored);
  std::filesystem::remove(fmt::format("{}-wal", database_path.string()), ignored);
  std::filesystem::remove(fmt::format("{}-shm", database_path.string()), ignored);
}

// The waiter is counted and the flag raised before blocking, since an index build may hold the
// gate and must be told to let go. With two waiters, the first to get in sees a count of 2 and
// leaves the flag up for the second, which sees 1 and lowers it.
ActionGateLock take_action_gate(SyncSession& session) {
  session.gate_waiters.fetch_add(1);
  session.index_build_yield.store(true);
  ActionGateLock gate(session.action_gate);
  // A waiter that came meanwhile may find the flag down and wait out one
  // index: slower, never wrong, as the gate itself stays exclusive.
  if (session.gate_waiters.fetch_sub(1) == 1 && !session.is_cancelled()) session.index_build_yield.store(false);
  return gate;
}

void cancel_sync_session(SyncSession& session) {
  // Set before the yield flag, so a build interrupted by the line below already finds the session
  // cancelled.
  session.cancelled.store(true);
  session.index_build_yield.store(true);
}

void set_shared_status_text(SyncSession& session, std::string phase) {
  session.status.lock()->phase = std::move(phase);
}

Result<void> ensure_sync_not_cancelled(const SyncSession& session) {
  if (session.is_cancelled()) return fail(session_text("Sync session was cancelled"));
  return {};
}

Error sync_database_error(const Error& error) {
  // The error keeps its kind; only the text gains the prefix.
  return Error::with_text(error.kind(), fmt::format("Sync database error: {}", error.text()));
}

SyncSessionRegistry::SyncSessionRegistry() : SyncSessionRegistry(default_work_folder()) {}

SyncSessionRegistry::SyncSessionRegistry(std::filesystem::path work_folder)
    : work_folder_(std::move(work_folder)) {
  std::error_code ignored;
  // A relative path is what default_work_folder returns when there is no private temporary folder;
  // nothing is created or locked for it.
  if (work_folder_.is_absolute()) {
    std::filesystem::create_directories(work_folder_, ignored);
    // create_directories leaves the mode to the umask; replacing it limits the folder to its
    // owner.
    std::filesystem::permissions(work_folder_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ignored);
    // The lock on this handle stops another process's sweep from emptying the folder, so it is
    // taken once the folder exists and kept as a member.
    work_folder_hold_ = hold_sync_work_folder(work_folder_);
  }
}

SyncSessionRegistry::~SyncSessionRegistry() {
  {
    auto sessions = sessions_.lock();
    for (auto& [id, session] : *sessions) cancel_sync_session(*session);
    // Sessions that nobody else holds are destroyed here along with their databases; the others
    // last until their threads or commands let go.
    sessions->clear();
  }
  std::unique_lock lock(threads_->mutex);
  // The result is false when the time runs out with threads still running.
  const bool ended = threads_->ended.wait_for(lock, kThreadEndWait, [&] { return threads_->running == 0; });
  // The process's own folder, once its databases are gone (never another
  // process's: those may still be in use).
  std::error_code ignored;
  // remove() deletes a folder only when it is empty. One left behind can be swept by a later
  // start, once this process is gone.
  if (ended) std::filesystem::remove(work_folder_, ignored);
}

SyncSessionRegistry::ThreadTicket SyncSessionRegistry::thread_started() {
  std::lock_guard lock(threads_->mutex);
  ++threads_->running;
  // The ticket shares ownership of the counter, so a thread that outlasts the bounded wait can
  // still sign off after the registry is destroyed.
  return ThreadTicket(threads_);
}

SyncSessionRegistry::ThreadTicket::~ThreadTicket() {
  // A moved-from ticket holds no counter, so each thread is subtracted once.
  if (!threads_) return;
  std::lock_guard lock(threads_->mutex);
  --threads_->running;
  threads_->ended.notify_all();
}

Result<SessionPointer> SyncSessionRegistry::find(const std::string& session_id,
                                                 std::uint64_t generation) const {
  SessionPointer session;
  {
    auto sessions = sessions_.lock();
    const auto found = sessions->find(session_id);
    if (found == sessions->end()) return fail(session_text("Sync session is no longer available"));
    // Copying the pointer keeps the session alive after the map lock is released, even if it is
    // closed meanwhile.
    session = found->second;
  }
  if (session->generation != generation) return fail(session_text("Stale sync generation"));
  TX_TRY(ensure_sync_not_cancelled(*session));
  return session;
}

// A session already stored under the same id is replaced.
void SyncSessionRegistry::insert(SessionPointer session) {
  auto sessions = sessions_.lock();
  const std::string id = session->id;
  sessions->insert_or_assign(id, std::move(session));
}

// Unlike close(), this neither checks the generation nor sets the cancel flag, and an unknown id
// is ignored.
void SyncSessionRegistry::remove(const std::string& session_id) {
  SessionPointer last;  // released outside the lock: it may delete files
  {
    auto sessions = sessions_.lock();
    const auto found = sessions->find(session_id);
    if (found == sessions->end()) return;
    last = std::move(found->second);
    sessions->erase(found);
  }
}

Result<void> SyncSessionRegistry::close(const std::string& session_id, std::uint64_t generation) {
  // Declared outside the locked block, so if this is the last reference the files are deleted
  // after the lock is released.
  SessionPointer last;
  {
    auto sessions = sessions_.lock();
    const auto found = sessions->find(session_id);
    if (found == sessions->end()) return fail(session_text("Sync session is no longer available"));
    // Checked under the same lock as the erase, so the entry cannot be swapped for another in
    // between. The cancel flag is not checked: a cancelled session can still be closed.
    if (found->second->generation != generation) return fail(session_text("Stale sync generation"));
    cancel_sync_session(*found->second);
    last = std::move(found->second);
    sessions->erase(found);
  }
  return {};
}

Result<void> cancel_sync_compare(SyncSessionRegistry& registry, const SyncSessionKey& key) {
  // find() turns down a session that is already cancelled, so a second cancel returns that error.
  const SessionPointer session = TX_TRY(registry.find(key.session_id, key.generation));
  cancel_sync_session(*session);
  return {};
}

Result<void> close_sync_session(SyncSessionRegistry& registry, const SyncSessionKey& key) {
  return registry.close(key.session_id, key.generation);
}

}  // namespace tx::sync
