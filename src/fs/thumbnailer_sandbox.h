// What a desktop thumbnailer sees inside bubblewrap. A read-only bind still
// lets a program connect to the Unix sockets below it (the session bus under
// $XDG_RUNTIME_DIR can start programs outside any sandbox), so only what a
// thumbnailer needs to read is mounted: the system folders read-only, its
// own program, the one file it pictures and its output folder. /tmp, /run,
// $HOME and $XDG_RUNTIME_DIR are empty private folders, the D-Bus addresses
// are gone from its environment and the network is an empty one of its own.
#pragma once

#include <string>
#include <vector>

namespace tx::fs {

struct ThumbnailerSandboxPaths {
  // The file to picture, seen at this path; the sandbox mounts the file the
  // caller opened and hands over as platform::kPassedDescriptor, so a path
  // swapped for a link meanwhile cannot bring anything else in.
  std::string input;
  std::string output_folder;  // the only writable folder from outside
  std::string program;        // the Exec line's first word
};

// bwrap's arguments, up to and including "--".
std::vector<std::string> thumbnailer_sandbox_arguments(const ThumbnailerSandboxPaths& paths);

}  // namespace tx::fs
