// The failures every shell reports, in the same words whichever shell runs:
// the interface and the health log show these texts as they are.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tx::shell {

// A window that is not open (or no longer).
inline Error window_not_found(std::string_view label) {
  return Error::with_text(ErrorKind::NotFound, "window not found: " + std::string(label));
}

// A second window under a label that is taken.
inline Error window_label_taken(std::string_view label) {
  return Error::with_text(ErrorKind::Exists,
                          "a window labelled " + std::string(label) + " already exists");
}

// Work offered to the main thread once its event loop has stopped (or
// stopped before it answered).
inline Error main_loop_ended() {
  return Error::with_text(ErrorKind::Io, "the main event loop has ended");
}

}  // namespace tx::shell
