// tarvex-git-inspect: serves one git command of the repository inspector.
// The request arrives on standard input and the answer leaves on standard
// output, each one JSON record; the file manager bounds the run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "viewers/git_inspection_helper.h"

int main() {
  // Ended here rather than by returning: libgit2's global state is never
  // torn down, and nothing else the process holds needs releasing.
  std::_Exit(tx::viewers::serve_git_inspection(STDIN_FILENO, stdout));
}
