// strace-replay: the engine of the tour's system-call view and of the descriptor
// pictures. It reads a trace of strace -f -y (with -k, the stack traces), replays the
// descriptor table of each process, and prints the view of it (view), or writes the two
// pictures of a program's descriptors (pictures). See engine.h.
#include <string>
#include <vector>

#include "engine.h"

int main(int argc, char* argv[]) {
  return trace::engineMain(std::vector<std::string>(argv + 1, argv + argc));
}
