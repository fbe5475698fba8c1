/*
 * Closes a response file's descriptor unless release() took it, leaving -1.
 */
#include "shell/shell_types.h"

#include <unistd.h>

namespace tx::shell {

SchemeFileBody::~SchemeFileBody() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tx::shell
