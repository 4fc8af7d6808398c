// The tour's system-call view: the calls of a traced command that belong to the programs,
// in the order strace saw them, each with its line of code and the table it changed.
//
// A process belongs to the programs from the moment it executes ./NAME, and so does every
// child a program starts. The shell's own calls are left out, but those the step names
// (its kill of a child, its fork that started a program), marked "(the shell)". The
// dynamic loader's calls before main are left out too: -y names each descriptor, and a
// line whose file or descriptor is a library or /etc/ld.so.cache is the loader's. Of the
// execve calls that search PATH (execvp tries each directory in turn) only the last try
// shows, whether it worked or not; the ordinary "+++ exited" lines are left out. A futex
// call shows only where it waits on a thread's id, which the kernel clears when the
// thread ends (CLONE_CHILD_CLEARTID): pthread_join waiting for it.
//
// The halves of a call that returns at once (close, dup2, clone, kill, ...) are joined
// into one line where it began. A call that may wait for another process (a read, a
// write, a wait4) stays cut in two, so that it shows where it began waiting and where it
// returned, unless nothing shown came between its halves.
//
// After each call shown that changes a program's descriptor table (one that opens,
// copies or closes a descriptor, a fork, an exec), a line "fds PID: ..." shows that
// process's table (after a fork, the child's). Every path inside the directory the
// commands run in is shown relative to it.
//
// With two lanes the first program's process stands on the left, every other one on the
// right, each line of the view in its own row, so that the order stays.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>

#include "replay.h"
#include "sites.h"
#include "strace_text.h"

namespace trace {

struct ViewOptions {
  std::set<std::string> shown{};       // the calls of the programs shown
  std::set<std::string> shellCalls{};  // the shell's own calls shown: kill, clone
  int width = 0;                       // 0 for one column; else the width two lanes share
};

std::string view(const Trace& trace, const Replay& replay, const std::map<std::size_t, Site>& sites,
                 const ViewOptions& options);

// The directory the commands ran in, as strace writes it: the first AT_FDCWD<...> of the
// trace ("" if none).
std::string workingDirectory(const Trace& trace);

}  // namespace trace
