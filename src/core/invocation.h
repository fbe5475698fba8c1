// One IPC call as the shell hands it to the core.
#pragma once

#include <string>

#include "core/reply.h"
#include "json/arguments.h"

namespace tx::core {

enum class CallOrigin { Local, Remote };

struct Invocation {
  std::string command;
  json::DeferredArguments args;  // the arguments object
  bool bytes_payload = false;   // the page sent raw bytes instead of JSON
  std::string window;           // label of the calling window
  CallOrigin origin = CallOrigin::Local;
  Reply reply;
};

}  // namespace tx::core
