// The check of a share request before it starts: the sharing mode, the
// selection, the restricted paths of the request and of the active profile,
// the form and link-free ancestry of every selected path, the opening of
// each and the check that what was opened is what was checked; then the
// share id, the name and the access code.
#pragma once

#include <memory>

#include "base/error.h"
#include "share/share_context.h"
#include "share/share_records.h"

namespace tx::core {
class App;
}

namespace tx::share {

// Blocking (file system and hashing work): run on the blocking pool. `app`
// null skips the profile (tests); every share the application starts has one.
Result<std::unique_ptr<ShareContext>> prepare_share(const ShareRequest& request, core::App* app);

}  // namespace tx::share
