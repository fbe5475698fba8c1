// The desktop-search tool's IPC: its pipes (Unix stream sockets in the
// runtime folder here), the window-message IPC that has no form on this
// system, and the status and search built on them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "fs/everything_limits.h"
#include "fs/search_records.h"

namespace tx::fs {

struct EverythingIpcPlaces {
  // The folder holding the tool's sockets ($XDG_RUNTIME_DIR); empty when
  // there is none, and then no pipe exists.
  std::string runtime_dir;
  // Where running programs are listed.
  std::string proc_root = "/proc";
};

EverythingIpcPlaces default_everything_ipc_places();

// The socket paths in the order tried: "Everything IPC", "Everything IPC
// (1.5a)", "Everything IPC (1.5)" in the runtime folder.
std::vector<std::string> everything_pipe_paths(const EverythingIpcPlaces& places);

// The first pipe that accepts a connection (the connection is closed at
// once). A busy pipe (EAGAIN) is tried five times, `pipe_busy_pause` apart.
std::optional<std::string> find_everything_pipe(const EverythingIpcPlaces& places,
                                                const EverythingLimits& limits);

// Whether a program named "everything.exe" or "everything64.exe" (ASCII
// case folded) runs, by its name or the last component of its argv[0].
bool everything_process_running(const std::string& proc_root);

// The window-message IPC: no instance window can exist here, so this fails
// with each instance's "IPC window not found", joined by "; ".
Error find_everything_ipc_window();

SearchProviderStatus probe_everything_ipc(const EverythingIpcPlaces& places,
                                          const EverythingLimits& limits);

// One search through the pipe at `pipe_path`; the hits in reply order.
Result<std::vector<SearchHit>> search_everything_pipe(const SearchRequest& request,
                                                      const std::string& pipe_path,
                                                      const EverythingLimits& limits);

// The pipe found afresh, else the window IPC's failure as
// "Everything IPC is unavailable: {}".
Result<std::vector<SearchHit>> search_everything_ipc(const SearchRequest& request,
                                                     const EverythingIpcPlaces& places,
                                                     const EverythingLimits& limits);

}  // namespace tx::fs
