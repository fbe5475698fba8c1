// libgit2, loaded the first time a repository is inspected. Linked in, it
// and the libraries it pulls (TLS, SSH, HTTP parser, compression) would be
// mapped at every start of every process, though few runs look at a
// repository. Only its headers are used at build time.
#pragma once

#include <git2.h>

#include "base/error.h"

namespace tx::viewers {

#define TX_GIT_FUNCTIONS(X)                                                                                  \
  X(libgit2_init) X(error_last) X(buf_dispose) X(repository_discover) X(repository_open)                     \
  X(repository_open_ext) X(repository_free) X(repository_workdir) X(repository_path) X(repository_head)      \
  X(repository_head_detached) X(reference_shorthand) X(reference_target) X(reference_is_branch)              \
  X(reference_peel) X(reference_free) X(status_options_init) X(status_list_new) X(status_list_entrycount)     \
  X(status_byindex) X(status_list_free) X(branch_iterator_new) X(branch_next) X(branch_iterator_free)          \
  X(branch_name) X(branch_lookup) X(branch_upstream) X(graph_ahead_behind) X(commit_message) X(commit_free)    \
  X(object_free) X(object_type) X(object_id) X(oid_tostr) X(revwalk_new) X(revwalk_sorting)                    \
  X(revwalk_push_glob) X(revwalk_push_head) X(revwalk_next) X(revwalk_free) X(commit_lookup) X(commit_id)     \
  X(commit_author) X(commit_time) X(commit_parentcount) X(commit_parent_id) X(commit_parent) X(commit_tree)    \
  X(tree_free) X(revparse_single) X(diff_options_init) X(diff_index_to_workdir) X(diff_tree_to_tree)          \
  X(diff_print) X(diff_foreach) X(diff_free)

struct GitLibrary {
#define TX_GIT_MEMBER(name) decltype(&::git_##name) name = nullptr;
  TX_GIT_FUNCTIONS(TX_GIT_MEMBER)
#undef TX_GIT_MEMBER
};

// The loaded and initialised library, or "Git inspection is not available:
// {cause}" (tried again on the next call). Safe from any thread.
Result<const GitLibrary*> git_library();

// Fills `library` from the library `soname` names and initialises it.
Result<void> load_git_library(GitLibrary& library, const char* soname);

}  // namespace tx::viewers
