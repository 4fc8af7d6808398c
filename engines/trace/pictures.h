// The descriptor pictures: which descriptors each process of a program holds at two
// moments of a traced run, and what each refers to, drawn as a Graphviz graph.
//
// The later moment is each process's first read or write on a pipe or a socket (the
// start of the exchange, after its closes), or its first execve (the child about to
// become sort, and filesort). The earlier one is the moment before any of those closes:
// right after the fork, when parent and child hold the same descriptors, or, for a
// program that forks nothing, just before its first close after its dup2 calls (the
// closes of the dynamic loader, or of a sanitizer starting, come before any dup2). The
// table at a moment is the replay's: what the program inherited, with every call of the
// trace applied in order; each descriptor a call names must be what the table holds.
#pragma once

#include <string>
#include <vector>

#include "replay.h"
#include "strace_text.h"

namespace trace {

enum class Moment { Before, After };

// One process at its moment: its role ("parent", "child", "child 2", or the program's
// name for one that forks nothing), what the moment is ("just before read(3)"), and its
// descriptors 0 to top: what each refers to ("closed" if nothing; a file's path relative
// to the directory the program ran in) and, for a pipe, which end it is.
struct Held {
  std::string object{};
  std::string end{};  // "read", "write", or "-"
};
struct ProcessAt {
  std::string role{};
  std::string moment{};
  std::vector<Held> descriptors{};
};
struct Facts {
  std::vector<ProcessAt> processes{};                        // in the order they started
  std::vector<std::pair<std::string, std::string>> pairs{};  // each socketpair's two sockets
};

// The facts of a moment, or why there are none: a process without the moment, or a
// descriptor the trace names otherwise than the table holds it.
struct Derived {
  Facts facts{};
  std::string error{};  // "" when the facts hold
};
// `dir` is the directory the program ran in.
Derived derive(const Replay& replay, const std::string& program, const std::string& dir,
               Moment when);

// The Graphviz picture of a moment. The pipes and sockets are named by who holds them at
// the later moment (`later`), so that both pictures of a program name each the same, and
// the same run draws the same file: the names come from the tables, not from the inodes.
std::string draw(const std::string& program, Moment when, const Facts& facts, const Facts& later);

}  // namespace trace
