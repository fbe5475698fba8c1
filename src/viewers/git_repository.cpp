/*
 * Turns libgit2's C handles and error codes into plain records and worded errors. The repository
 * reads get the loaded library, open the repository at the given path and copy what they need into
 * strings and vectors while the handles are still alive; detection instead searches upward and can
 * fall back to reading ".git" and HEAD by hand. A raw handle goes into a GitOwned once the call
 * that made it has succeeded, so an early return frees it. Error text has to be built before
 * another libgit2 call fails, because libgit2 keeps a single last error per thread.
 */
#include "viewers/git_repository.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>

#include "json/utf8.h"
#include "platform/file_handle.h"
#include "platform/regular_file.h"
#include "platform/white_space.h"
#include "viewers/git_library.h"

namespace tx::viewers {
namespace {

// Paths reach libgit2 as C strings, which end at the first NUL: "a\0b" would silently name "a".
// Callers that pass on a path or a revision test for NUL first and report this text.
constexpr std::string_view kNulInPath = "data contained a nul byte that could not be represented as a string";

// The deleter is a plain function pointer because the release functions are members of the loaded
// GitLibrary. unique_ptr skips its deleter for a null pointer, so an empty handle is fine.
template <class T>
using GitOwned = std::unique_ptr<T, void (*)(T*)>;

// T is deduced from both arguments, so a handle paired with the release function of another type
// does not compile.
template <class T>
GitOwned<T> owned(T* raw, void (*release)(T*)) {
  return GitOwned<T>(raw, release);
}

// Indexed by git_error::klass, so the order must follow libgit2's numbering: 4 is "Reference", 34
// is "Http". A new name goes at the end, together with the upper bound in git_error_text.
constexpr std::array<std::string_view, 35> kGitErrorClasses = {
    "None",   "NoMemory", "Os",         "Invalid",  "Reference", "Zlib",      "Repository", "Config", "Regex",
    "Odb",    "Index",    "Object",     "Net",      "Tag",       "Tree",      "Indexer",    "Ssl",    "Submodule",
    "Thread", "Stash",    "Checkout",   "FetchHead", "Merge",    "Ssh",       "Filter",     "Revert", "Callback",
    "CherryPick", "Describe", "Rebase", "Filesystem", "Patch",   "Worktree",  "Sha1",       "Http",
};

// A code without a case, such as the general -1, gives an empty view, and git_error_text then
// leaves the code out of its message.
std::string_view git_code_name(int code) {
  switch (code) {
    case -3: return "NotFound";
    case -4: return "Exists";
    case -5: return "Ambiguous";
    case -6: return "BufSize";
    case -7: return "User";
    case -8: return "BareRepo";
    case -9: return "UnbornBranch";
    case -10: return "Unmerged";
    case -11: return "NotFastForward";
    case -12: return "InvalidSpec";
    case -13: return "Conflict";
    case -14: return "Locked";
    case -15: return "Modified";
    case -16: return "Auth";
    case -17: return "Certificate";
    case -18: return "Applied";
    case -19: return "Peel";
    case -20: return "Eof";
    case -21: return "Invalid";
    case -22: return "Uncommitted";
    case -23: return "Directory";
    case -24: return "MergeConflict";
    case -33: return "HashsumMismatch";
    case -34: return "IndexDirty";
    case -35: return "ApplyFail";
    case -36: return "Owner";
    case -37: return "Timeout";
    default: return {};
  }
}

// libgit2's last failure on this thread as the inspector words it.
std::string git_error_text(const GitLibrary& git, int code) {
  // The pointer leads into libgit2's own per-thread state, so the message is copied into `text`
  // rather than kept. Decoding is lossy because a message can quote a path that is not UTF-8.
  const git_error* last = git.error_last();
  std::string text = last != nullptr && last->message != nullptr ? json::decode_utf8_lossy(last->message)
                                                                 : "an unknown git error occurred";
  const int klass = last != nullptr ? last->klass : 0;
  // Class 0 adds nothing, and the bound of 34 keeps the index inside the table. A missing
  // reference, class 4 with code -3, ends in "; class=Reference (4); code=NotFound (-3)".
  if (klass >= 1 && klass <= 34) text += fmt::format("; class={} ({})", kGitErrorClasses[klass], klass);
  if (const auto name = git_code_name(code); !name.empty()) text += fmt::format("; code={} ({})", name, code);
  return text;
}

// For a cause that is already in words: the NUL text, or an error saved before later libgit2 calls
// could replace it.
std::unexpected<Error> git_failure(std::string_view prefix, std::string_view cause) {
  return std::unexpected(Error::with_text(ErrorKind::Other, fmt::format("{}{}", prefix, cause)));
}
// Reads the thread's last error, so call it straight after the libgit2 call that returned `code`.
std::unexpected<Error> git_failure(const GitLibrary& git, std::string_view prefix, int code) {
  return git_failure(prefix, git_error_text(git, code));
}
std::unexpected<Error> plain_failure(std::string_view text) {
  return std::unexpected(Error::with_text(ErrorKind::Other, std::string(text)));
}

// Null and invalid UTF-8 both become nullopt, which leaves the replacement to the caller:
// "Unknown" for an author, "" for an email, "unknown" for a branch.
std::optional<std::string> utf8_text(const char* text) {
  if (text == nullptr || !json::is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

// The extra byte holds the NUL that oid_tostr writes after the digits; the string built from the
// buffer ends there.
std::string oid_hex(const GitLibrary& git, const git_oid* id) {
  std::array<char, GIT_OID_HEXSZ + 1> hex{};
  git.oid_tostr(hex.data(), hex.size(), id);
  return std::string(hex.data());
}

// The repository at exactly `path`, no upward search.
Result<GitOwned<git_repository>> open_repository_at(const GitLibrary& git, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return git_failure("Failed to open repository: ", kNulInPath);
  git_repository* raw = nullptr;
  // The copy supplies the terminating NUL that a string_view does not promise.
  const std::string text(path);
  if (const int code = git.repository_open(&raw, text.c_str()); code < 0) {
    return git_failure(git, "Failed to open repository: ", code);
  }
  return owned(raw, git.repository_free);
}

// Callers dereference the result without a null test, so a success must carry a real pointer.
Result<const GitLibrary*> loaded_git() { return git_library(); }

// --- Detection -----------------------------------------------------------

struct ManualRepository {
  // The folder that holds HEAD. It is work_folder/.git itself, or a folder elsewhere when ".git"
  // is a file that names one.
  std::filesystem::path git_folder;
  std::filesystem::path work_folder;
};

// HEAD and ".git" files hold one line. A FIFO or a device under either
// name is refused without waiting on it, and a file far larger than any
// git writes there is not read at all.
constexpr std::size_t kSmallTextFileLimit = 1 << 20;

// A missing, irregular, unreadable or oversized file all give the same nullopt; callers treat each
// as "nothing to read here".
std::optional<std::string> read_small_text_file(const std::filesystem::path& path) {
  const auto file = platform::open_regular_file_for_reading(path, platform::FinalLink::Follow);
  if (!file || file->info.st_size > static_cast<off_t>(kSmallTextFileLimit)) return std::nullopt;
  // Asks for one byte over the limit so that a file that grew after the size test is noticed:
  // 1048577 bytes are refused below instead of being cut to 1048576 and taken for the whole.
  auto text = platform::read_at(file->handle.get(), 0, kSmallTextFileLimit + 1);
  if (!text || text->size() > kSmallTextFileLimit) return std::nullopt;
  return std::move(*text);
}

// The nearest folder, from the start up, with a ".git" folder or a ".git"
// file naming one.
std::optional<ManualRepository> find_repository_by_hand(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code error;
  // The walk needs an absolute path to climb: the relative "src" has an empty parent and would
  // stop after one folder. If the conversion fails, the path is used as given.
  std::filesystem::path folder = std::filesystem::absolute(std::filesystem::path(path), error);
  if (error) folder = std::filesystem::path(path);
  for (;;) {
    const auto dot_git = folder / ".git";
    // The overloads taking `error` do not throw, so a folder that cannot be examined counts as
    // having no ".git" and the walk goes on.
    if (std::filesystem::is_directory(dot_git, error)) return ManualRepository{dot_git, folder};
    if (std::filesystem::is_regular_file(dot_git, error)) {
      if (const auto text = read_small_text_file(dot_git); text && json::is_valid_utf8(*text)) {
        const std::string_view trimmed = platform::trim_white_space(*text);
        // A ".git" file without this mark does not end the search; the parent folder is tried
        // next.
        if (trimmed.starts_with("gitdir:")) {
          // substr(7) drops "gitdir:". A relative name counts from the folder of the ".git" file:
          // in /work/app/lib, "gitdir: ../.git/modules/lib" becomes
          // /work/app/lib/../.git/modules/lib.
          const std::filesystem::path named(std::string(platform::trim_white_space(trimmed.substr(7))));
          return ManualRepository{named.is_absolute() ? named : folder / named, folder};
        }
      }
    }
    const auto parent = folder.parent_path();
    // The parent of "/" is "/" itself, which ends an absolute walk; an empty parent ends a
    // relative one. Without both tests the loop would not stop.
    if (parent == folder || parent.empty()) return std::nullopt;
    folder = parent;
  }
}

// libgit2's working folder (its final "/" kept), or for a bare repository
// the folder that holds it.
Result<std::string> repository_root(const GitLibrary& git, git_repository* repository) {
  std::string root;
  // libgit2 returns a null working folder for a bare repository, which leads to the branch below.
  if (const char* workdir = git.repository_workdir(repository); workdir != nullptr) {
    root = workdir;
  } else if (const char* git_path = git.repository_path(repository); git_path != nullptr) {
    // The final slashes must go first, or rfind would find the closing one: "/srv/app.git/"
    // becomes "/srv/app.git" and then "/srv".
    std::string_view folder = git_path;
    while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string_view::npos) return plain_failure("Invalid repository path");
    // For "/app.git" the slash is at 0 and the part before it is empty, so the root is named
    // outright.
    root = slash == 0 ? "/" : std::string(folder.substr(0, slash));
  } else {
    return plain_failure("Invalid repository path");
  }
  // Refused rather than decoded lossily, since replacement characters would make it the path of
  // another folder.
  if (!json::is_valid_utf8(root)) return plain_failure("Path contains invalid UTF-8");
  return root;
}

// Borrows the repository; the caller keeps the handle alive and frees it.
Result<GitRepositoryInfo> describe_opened_repository(const GitLibrary& git, git_repository* repository) {
  GitRepositoryInfo info;
  info.root_path = TX_TRY(repository_root(git, repository));
  git_reference* raw_head = nullptr;
  const int head_code = git.repository_head(&raw_head, repository);
  // A new repository without a commit comes here: HEAD names a branch that does not exist yet, so
  // libgit2 fails, while the HEAD file still gives its name.
  if (head_code < 0) {
    // Saved before the calls below, which could replace the thread's last error. It is reported if
    // the HEAD file gives no answer either.
    const std::string head_error = git_error_text(git, head_code);
    const char* git_path = git.repository_path(repository);
    const auto head = git_path != nullptr ? read_git_head_file(git_path) : std::nullopt;
    if (!head) return git_failure("Failed to get HEAD: ", head_error);
    info.current_branch = head->branch;
    info.head_detached = head->detached;
    return info;
  }
  const auto head = owned(raw_head, git.reference_free);
  // The call can also return a negative error; comparing with 1 counts that as not detached.
  info.head_detached = git.repository_head_detached(repository) == 1;
  if (info.head_detached) {
    const git_oid* target = git.reference_target(head.get());
    // Gives the same form as read_git_head_file, for example "HEAD@1a2b3c4", so both routes show a
    // detached HEAD alike.
    info.current_branch = target != nullptr ? "HEAD@" + oid_hex(git, target).substr(0, 7) : "HEAD";
  } else {
    info.current_branch = utf8_text(git.reference_shorthand(head.get())).value_or("unknown");
  }
  return info;
}

// --- Commits -------------------------------------------------------------

GitCommit describe_commit(const GitLibrary& git, const git_commit* commit) {
  GitCommit described;
  // Everything taken from the commit is copied, because the author and message pointers belong to
  // it and end when the caller frees it.
  const std::string id = oid_hex(git, git.commit_id(commit));
  described.hash = id;
  described.short_hash = id.substr(0, 7);
  if (const git_signature* author = git.commit_author(commit); author != nullptr) {
    described.author = utf8_text(author->name).value_or("Unknown");
    described.email = utf8_text(author->email).value_or("");
  } else {
    described.author = "Unknown";
  }
  described.timestamp = git.commit_time(commit);
  // A message that is not valid UTF-8 leaves the field at its default instead of failing the
  // commit.
  if (const auto message = utf8_text(git.commit_message(commit))) {
    described.message = std::string(platform::trim_white_space(*message));
  }
  const unsigned int parents = git.commit_parentcount(commit);
  // A root commit has no parents and leaves the list empty; a merge lists them in the commit's
  // order, first parent first.
  for (unsigned int i = 0; i < parents; ++i) {
    if (const git_oid* parent = git.commit_parent_id(commit, i); parent != nullptr) {
      described.parents.push_back(oid_hex(git, parent));
    }
  }
  return described;
}

// One file can carry several flags, so the order of the tests decides. A file staged as new and
// then edited has INDEX_NEW and WT_MODIFIED and counts as Added. Untracked is what remains when no
// test matches.
GitFileStatusKind status_kind_of(unsigned int flags) {
  if (flags & (GIT_STATUS_INDEX_NEW | GIT_STATUS_WT_NEW)) return GitFileStatusKind::Added;
  if (flags & (GIT_STATUS_INDEX_DELETED | GIT_STATUS_WT_DELETED)) return GitFileStatusKind::Deleted;
  if (flags & (GIT_STATUS_INDEX_RENAMED | GIT_STATUS_WT_RENAMED)) return GitFileStatusKind::Renamed;
  if (flags & (GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_WT_MODIFIED)) return GitFileStatusKind::Modified;
  if (flags & GIT_STATUS_IGNORED) return GitFileStatusKind::Ignored;
  return GitFileStatusKind::Untracked;
}

// The counts against the upstream of HEAD's branch; 0 and 0 without one.
Result<void> count_ahead_behind(const GitLibrary& git, git_repository* repository, GitStatus& status) {
  git_reference* raw_head = nullptr;
  if (git.repository_head(&raw_head, repository) < 0) return plain_failure("No HEAD");
  const auto head = owned(raw_head, git.reference_free);
  // With a detached HEAD the reference is no branch, so the counts stay as they were and the call
  // succeeds.
  if (git.reference_is_branch(head.get()) != 1) return {};
  const auto name = utf8_text(git.reference_shorthand(head.get()));
  if (!name) return plain_failure("Invalid branch name");
  git_reference* raw_local = nullptr;
  // branch_lookup takes the short name, "main" for refs/heads/main, which is what the shorthand
  // gives.
  if (const int code = git.branch_lookup(&raw_local, repository, name->c_str(), GIT_BRANCH_LOCAL); code < 0) {
    return git_failure(git, "Failed to find branch: ", code);
  }
  const auto local = owned(raw_local, git.reference_free);
  git_reference* raw_upstream = nullptr;
  // Any failure here is taken as "no upstream configured" and is not an error.
  if (git.branch_upstream(&raw_upstream, local.get()) < 0) return {};
  const auto upstream = owned(raw_upstream, git.reference_free);
  const git_oid* local_tip = git.reference_target(local.get());
  if (local_tip == nullptr) return plain_failure("No target");
  const git_oid* upstream_tip = git.reference_target(upstream.get());
  if (upstream_tip == nullptr) return plain_failure("No upstream target");
  std::size_t ahead = 0, behind = 0;
  // The order of the tips gives the counts their meaning: with 2 commits only on the local branch
  // and 3 only on the upstream, ahead is 2 and behind is 3. Swapped tips would swap them.
  if (const int code = git.graph_ahead_behind(&ahead, &behind, repository, local_tip, upstream_tip); code < 0) {
    return git_failure(git, "Failed to get ahead/behind: ", code);
  }
  status.ahead = static_cast<std::uint32_t>(ahead);
  status.behind = static_cast<std::uint32_t>(behind);
  return {};
}

// Callback for diff_print; `payload` must be the vector that read_git_diff passes. The content is
// not NUL-terminated, so its length goes with it. Returning 0 continues the printing, and any
// other value would stop it.
int print_diff_line(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) {
  collect_git_diff_line(*static_cast<std::vector<GitDiffLine>*>(payload), line->origin, line->old_lineno,
                        line->new_lineno, std::string_view(line->content, line->content_len));
  return 0;
}

// The payload of visit_delta, which casts its void pointer back to this type; the two must change
// together.
struct ChangedFiles {
  std::vector<CommitFileChange> files;
};

int visit_delta(const git_diff_delta* delta, float, void* payload) {
  const auto lossy = [](const char* path) -> std::optional<std::string> {
    if (path == nullptr) return std::nullopt;
    return json::decode_utf8_lossy(path);
  };
  // These strings must stay alive through the call below, since commit_change_path receives views
  // into them.
  const auto new_path = lossy(delta->new_file.path);
  const auto old_path = lossy(delta->old_file.path);
  static_cast<ChangedFiles*>(payload)->files.push_back(
      {commit_change_path(new_path ? std::optional<std::string_view>(*new_path) : std::nullopt,
                          old_path ? std::optional<std::string_view>(*old_path) : std::nullopt),
       std::string(commit_change_status(static_cast<GitDeltaKind>(delta->status)))});
  return 0;
}

}  // namespace

std::optional<GitHeadFile> read_git_head_file(const std::filesystem::path& git_folder) {
  // Works on the file alone, so it also serves where libgit2 could not open the repository or
  // resolve HEAD.
  const auto text = read_small_text_file(git_folder / "HEAD");
  if (!text || !json::is_valid_utf8(*text)) return std::nullopt;
  const std::string_view trimmed = platform::trim_white_space(*text);
  constexpr std::string_view kBranchPrefix = "ref: refs/heads/";
  // The size test refuses a prefix with no name after it. "ref: refs/heads/feature/x" gives
  // "feature/x", slash included.
  if (trimmed.starts_with(kBranchPrefix) && trimmed.size() > kBranchPrefix.size()) {
    return GitHeadFile{std::string(trimmed.substr(kBranchPrefix.size())), false};
  }
  const bool all_hex = std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  // all_of is true for empty text, so the length test is also what refuses an empty file. A commit
  // id starting 1a2b3c4d gives "HEAD@1a2b3c4"; a reference outside refs/heads fails the hex test
  // and gives nullopt.
  if (trimmed.size() >= 7 && all_hex) return GitHeadFile{"HEAD@" + std::string(trimmed.substr(0, 7)), true};
  return std::nullopt;
}

Result<GitRepositoryInfo> detect_git_repository(std::string_view path) {
  const GitLibrary& git = *TX_TRY(loaded_git());
  // The walk runs on every call, whatever libgit2 finds.
  const auto manual = find_repository_by_hand(path);

  std::string discovery_error;
  if (path.find('\0') != std::string_view::npos) {
    // The walk by hand refuses a NUL as well, so such a path ends at "Not a git repository" with
    // this text.
    discovery_error = std::string(kNulInPath);
  } else {
    const std::string start(path);
    git_buf found{};
    // The 1 lets the search cross file system borders, matching the CROSS_FS flag below. Only the
    // code is used, so the buffer is released at once, on failure too.
    const int code = git.repository_discover(&found, start.c_str(), 1, nullptr);
    git.buf_dispose(&found);
    if (code < 0) {
      discovery_error = git_error_text(git, code);
    } else {
      // Opened from the path, not from the folder discovery named: for a
      // ".git" file that names a separate git folder, only this keeps the
      // true working folder.
      git_repository* raw = nullptr;
      if (const int open_code = git.repository_open_ext(&raw, start.c_str(), GIT_REPOSITORY_OPEN_CROSS_FS, nullptr);
          open_code < 0) {
        discovery_error = git_error_text(git, open_code);
      } else {
        const auto repository = owned(raw, git.repository_free);
        // Once libgit2 has opened the repository its answer is final: an error from here is
        // returned without trying the folder found by hand.
        return describe_opened_repository(git, repository.get());
      }
    }
  }
  if (!manual) return git_failure("Not a git repository: ", discovery_error);

  git_repository* raw = nullptr;
  const std::string git_folder = manual->git_folder.string();
  // The second attempt goes straight to the git folder the walk found, without another search.
  const int open_code = git.repository_open(&raw, git_folder.c_str());
  if (open_code >= 0) {
    const auto repository = owned(raw, git.repository_free);
    return describe_opened_repository(git, repository.get());
  }
  const std::string open_error = git_error_text(git, open_code);
  const auto head = read_git_head_file(manual->git_folder);
  std::string root = manual->work_folder.string();
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  // The last resort builds the record without libgit2: the folder from the walk and the branch
  // from HEAD.
  if (head && json::is_valid_utf8(root)) return GitRepositoryInfo{root, head->branch, head->detached};
  return git_failure("", fmt::format("Git opening error: {}. Manual detection failed: {}. Original error: {}",
                                     open_error, head ? "Path contains invalid UTF-8" : "Failed to read branch from .git/HEAD",
                                     discovery_error));
}

Result<GitStatus> read_git_status(std::string_view repo_path) {
  const GitLibrary& git = *TX_TRY(loaded_git());
  const auto repository = TX_TRY(open_repository_at(git, repo_path));
  git_status_options options{};
  // The init call fills the whole struct with defaults, so the flags must be set after it.
  git.status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
  // Recursing lists the files inside an untracked folder one by one instead of the folder as a
  // single entry.
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  git_status_list* raw_list = nullptr;
  if (const int code = git.status_list_new(&raw_list, repository.get(), &options); code < 0) {
    return git_failure(git, "Failed to get status: ", code);
  }
  const auto list = owned(raw_list, git.status_list_free);
  GitStatus status;
  const std::size_t count = git.status_list_entrycount(list.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git.status_byindex(list.get(), i);
    if (entry == nullptr) continue;
    // A staged change has a head_to_index side, and a purely unstaged one has just
    // index_to_workdir. The old path is used, so a rename is listed under its former name.
    const char* path = entry->head_to_index != nullptr       ? entry->head_to_index->old_file.path
                       : entry->index_to_workdir != nullptr ? entry->index_to_workdir->old_file.path
                                                            : nullptr;
    // Linux names need not be UTF-8: each keeps a member of its own.
    status.files.insert_or_assign(path != nullptr ? json::decode_utf8_lossy(path) : std::string("unknown"),
                                  status_kind_of(entry->status));
  }
  // An error here becomes the result of the whole read, and the files gathered above are dropped.
  TX_TRY(count_ahead_behind(git, repository.get(), status));
  return status;
}

Result<std::vector<GitBranch>> list_git_branches(std::string_view repo_path) {
  const GitLibrary& git = *TX_TRY(loaded_git());
  const auto repository = TX_TRY(open_repository_at(git, repo_path));
  // Stays empty when HEAD cannot be resolved, and then no branch is marked as current.
  std::optional<std::string> current;
  if (git_reference* raw_head = nullptr; git.repository_head(&raw_head, repository.get()) >= 0) {
    const auto head = owned(raw_head, git.reference_free);
    current = utf8_text(git.reference_shorthand(head.get()));
  }
  git_branch_iterator* raw_iterator = nullptr;
  if (const int code = git.branch_iterator_new(&raw_iterator, repository.get(), GIT_BRANCH_LOCAL); code < 0) {
    return git_failure(git, "Failed to get branches: ", code);
  }
  const auto iterator = owned(raw_iterator, git.branch_iterator_free);
  std::vector<GitBranch> branches;
  for (;;) {
    git_reference* raw_branch = nullptr;
    git_branch_t type{};
    const int code = git.branch_next(&raw_branch, &type, iterator.get());
    // GIT_ITEROVER is itself negative, so it must be tested before the general error test or the
    // normal end would be reported as a failure.
    if (code == GIT_ITEROVER) break;
    if (code < 0) return git_failure(git, "Failed to read branch: ", code);
    // Owned per round, so each reference is freed before the next one. raw_name points into it and
    // is copied below while it lives.
    const auto branch = owned(raw_branch, git.reference_free);
    const char* raw_name = nullptr;
    if (const int name_code = git.branch_name(&raw_name, branch.get()); name_code < 0) {
      return git_failure(git, "Invalid branch name: ", name_code);
    }
    GitBranch listed;
    listed.name = utf8_text(raw_name).value_or("unknown");
    listed.is_current = current && *current == listed.name;
    // A missing upstream just leaves the field empty. For a remote-tracking branch the name
    // includes the remote, as in "origin/main".
    if (git_reference* raw_upstream = nullptr; git.branch_upstream(&raw_upstream, branch.get()) >= 0) {
      const auto upstream = owned(raw_upstream, git.reference_free);
      if (const char* upstream_name = nullptr; git.branch_name(&upstream_name, upstream.get()) >= 0) {
        listed.upstream = utf8_text(upstream_name);
      }
    }
    // Peeling to GIT_OBJECT_COMMIT guarantees the type of the object, which is what makes the cast
    // to git_commit valid.
    if (git_object* raw_tip = nullptr; git.reference_peel(&raw_tip, branch.get(), GIT_OBJECT_COMMIT) >= 0) {
      const auto tip = owned(raw_tip, git.object_free);
      listed.last_commit_message = utf8_text(git.commit_message(reinterpret_cast<const git_commit*>(tip.get())));
    }
    branches.push_back(std::move(listed));
  }
  return branches;
}

Result<std::vector<GitCommit>> read_git_history(std::string_view repo_path, std::uint32_t limit) {
  const GitLibrary& git = *TX_TRY(loaded_git());
  const auto repository = TX_TRY(open_repository_at(git, repo_path));
  git_revwalk* raw_walk = nullptr;
  if (const int code = git.revwalk_new(&raw_walk, repository.get()); code < 0) {
    return git_failure(git, "Failed to create revwalk: ", code);
  }
  const auto walk = owned(raw_walk, git.revwalk_free);
  // Children come before their parents, and time orders the rest, so a skewed clock cannot put a
  // parent first.
  if (const int code = git.revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME); code < 0) {
    return git_failure(git, "Failed to set sort: ", code);
  }
  // Either may find nothing to start from (no branch, no commit yet).
  git.revwalk_push_glob(walk.get(), "refs/heads/*");
  // Adds commits that only a detached HEAD reaches. The walk gives a commit once, even when
  // several starting points lead to it.
  git.revwalk_push_head(walk.get());
  std::vector<GitCommit> commits;
  for (;;) {
    git_oid id{};
    const int code = git.revwalk_next(&id, walk.get());
    // The limit is tested after the next id is fetched: with a limit of 2, a third revwalk_next
    // runs and its result is dropped, even if it failed. A limit of 0 gives an empty list.
    if (commits.size() >= limit || code == GIT_ITEROVER) break;
    if (code < 0) return git_failure(git, "Failed to get OID: ", code);
    git_commit* raw_commit = nullptr;
    if (const int lookup = git.commit_lookup(&raw_commit, repository.get(), &id); lookup < 0) {
      return git_failure(git, "Failed to find commit: ", lookup);
    }
    const auto commit = owned(raw_commit, git.commit_free);
    commits.push_back(describe_commit(git, commit.get()));
  }
  return commits;
}

bool collect_git_diff_line(std::vector<GitDiffLine>& lines, char origin, int old_lineno, int new_lineno,
                           std::string_view content) {
  // Origins without a case below stay "context", among them the space of an unchanged line.
  std::string_view type = "context";
  switch (origin) {
    case '+':
    case '>': type = "add"; break;
    case '-':
    case '<': type = "del"; break;
    // These lines are not file content: file header, hunk header, binary notice and the note on a
    // missing final newline.
    case '=':
    case 'F':
    case 'H':
    case 'B': type = "meta"; break;
    default: break;
  }
  const auto number = [](int value) -> std::optional<std::uint32_t> {
    if (value < 0) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  };
  lines.push_back({json::decode_utf8_lossy(content), std::string(type), number(old_lineno), number(new_lineno)});
  return true;
}

Result<std::vector<GitDiffLine>> read_git_diff(std::string_view repo_path, std::string_view file_path) {
  const GitLibrary& git = *TX_TRY(loaded_git());
  const auto repository = TX_TRY(open_repository_at(git, repo_path));
  if (file_path.find('\0') != std::string_view::npos) return git_failure("Failed to create diff: ", kNulInPath);
  std::string pathspec(file_path);
  // Git paths use "/", so "src\main.cpp" is looked up as "src/main.cpp".
  std::replace(pathspec.begin(), pathspec.end(), '\\', '/');
  // libgit2's string array wants mutable char pointers, hence the own copy of the path. Both must
  // outlive the diff call, because the options hold only pointers.
  char* pathspec_entries[] = {pathspec.data()};
  git_diff_options options{};
  git.diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
  options.pathspec = {pathspec_entries, 1};
  git_diff* raw_diff = nullptr;
  // The null index stands for the repository's own one. The comparison runs from there to the
  // working folder, so changes already staged do not appear.
  if (const int code = git.diff_index_to_workdir(&raw_diff, repository.get(), nullptr, &options); code < 0) {
    return git_failure(git, "Failed to create diff: ", code);
  }
  const auto diff = owned(raw_diff, git.diff_free);
  std::vector<GitDiffLine> lines;
  if (const int code = git.diff_print(diff.get(), GIT_DIFF_FORMAT_PATCH, &print_diff_line, &lines); code < 0) {
    return git_failure(git, "Failed to print diff: ", code);
  }
  return lines;
}

Result<CommitDetails> read_commit_details(std::string_view repo_path, std::string_view commit_hash) {
  const GitLibrary& git = *TX_TRY(loaded_git());
  const auto repository = TX_TRY(open_repository_at(git, repo_path));
  if (commit_hash.find('\0') != std::string_view::npos) return git_failure("Commit not found: ", kNulInPath);
  const std::string spec(commit_hash);
  git_object* raw_object = nullptr;
  // Accepts what git's revision syntax allows, such as a short hash or "HEAD~1", not just a full
  // id.
  if (const int code = git.revparse_single(&raw_object, repository.get(), spec.c_str()); code < 0) {
    return git_failure(git, "Commit not found: ", code);
  }
  const auto object = owned(raw_object, git.object_free);
  // An annotated tag resolves to the tag object and is refused here, since it is not peeled to its
  // commit. The cast below relies on this test.
  if (git.object_type(object.get()) != GIT_OBJECT_COMMIT) return plain_failure("Object is not a commit");
  const auto* commit = reinterpret_cast<const git_commit*>(object.get());

  CommitDetails details;
  details.info = describe_commit(git, commit);
  // Replaces the full id with the text the caller asked for, while short_hash keeps the digits of
  // the real id.
  details.info.hash = spec;
  git_tree* raw_tree = nullptr;
  if (const int code = git.commit_tree(&raw_tree, commit); code < 0) return git_failure(git, "Failed to get tree: ", code);
  const auto tree = owned(raw_tree, git.tree_free);
  // Stays null for a root commit; libgit2 compares a null tree as an empty one, so all files of
  // that commit show as added. T is spelled out because nullptr gives nothing to deduce it from.
  auto parent_tree = owned<git_tree>(nullptr, git.tree_free);
  if (git.commit_parentcount(commit) > 0) {
    git_commit* raw_parent = nullptr;
    // A merge is compared with its first parent alone.
    if (const int code = git.commit_parent(&raw_parent, commit, 0); code < 0) {
      return git_failure(git, "Failed to get parent tree: ", code);
    }
    const auto parent = owned(raw_parent, git.commit_free);
    git_tree* raw_parent_tree = nullptr;
    if (const int code = git.commit_tree(&raw_parent_tree, parent.get()); code < 0) {
      return git_failure(git, "Failed to get parent tree: ", code);
    }
    // reset changes the pointer and keeps the tree_free deleter given above.
    parent_tree.reset(raw_parent_tree);
  }
  git_diff* raw_diff = nullptr;
  if (const int code = git.diff_tree_to_tree(&raw_diff, repository.get(), parent_tree.get(), tree.get(), nullptr);
      code < 0) {
    return git_failure(git, "Failed to create diff: ", code);
  }
  const auto diff = owned(raw_diff, git.diff_free);
  ChangedFiles changed;
  // The three null callbacks are those for binaries, hunks and lines; a file list needs none of
  // them.
  if (const int code = git.diff_foreach(diff.get(), &visit_delta, nullptr, nullptr, nullptr, &changed); code < 0) {
    return git_failure(git, "Failed to iterate diff: ", code);
  }
  details.files = std::move(changed.files);
  return details;
}

}  // namespace tx::viewers
