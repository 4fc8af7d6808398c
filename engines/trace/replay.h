// The descriptor tables of the processes of a trace, replayed from their calls: each
// process's table after each call that changes it, as the trace view shows it and as the
// pictures draw it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "strace_text.h"

namespace trace {

// What a descriptor refers to, as strace -y names it ("notes.txt", "pipe:[4711]",
// "/dev/pts/3"), its access mode ("r", "w", "rw", or "" where the replay cannot tell), and
// whether an exec closes it.
struct Descriptor {
  std::string object{};
  std::string mode{};
  bool closeOnExec = false;
  bool operator==(const Descriptor&) const = default;
};
using Table = std::map<int, Descriptor>;

// A table as the view shows it: "0 /dev/pts/3 rw, 1 notes.txt w", or "none".
std::string listing(const Table& table);

// What the replay saw at one call of the trace, in the order the calls returned.
struct Step {
  std::size_t line = 0;  // where the call began (Trace::began)
  std::string pid{};     // who made it
  std::string call{};    // the call whole
  Table before{};        // the caller's table before it
  Table after{};         // and after it
  bool changed = false;  // the call opened, copied or closed a descriptor, or executed
  std::string child{};   // for a fork or a thread: the new process's pid
  bool shares = false;   // the child shares the caller's table (CLONE_FILES: a thread)
  Table childTable{};    // and the child's table as it starts
  // Where the trace names the call's first descriptor otherwise than the table holds it
  // (what strace names is taken), the table's view of it: its object, or "" if closed.
  std::optional<std::string> disagreed{};
};

// The replay of a whole trace. The first process's table starts as `first`; every other
// process starts with a copy of its parent's table at the fork (or shares it, for a
// thread). A child's calls that return before its parent's clone does wait for it.
class Replay {
 public:
  Replay(const Trace& trace, const Table& first);

  const std::vector<Step>& steps() const { return steps_; }
  // The first process's table as it started.
  const Table& first() const { return first_; }
  // The first process of the trace.
  const std::string& root() const { return root_; }
  // The processes in the order they were born, the root first; threads are not in it.
  const std::vector<std::string>& processes() const { return processes_; }
  // For each process or thread, the pid of the process whose table it uses.
  const std::map<std::string, std::string>& owners() const { return owner_; }

 private:
  void apply(const std::string& pid, const std::string& call, std::size_t line);
  Table& tableOf(const std::string& pid) { return tables_[owner_.at(pid)]; }

  std::string root_{};
  Table first_{};
  std::vector<Step> steps_{};
  std::vector<std::string> processes_{};
  std::map<std::string, std::string> owner_{};
  std::map<std::string, Table> tables_{};  // by owner
  std::map<std::string, std::vector<std::pair<std::string, std::size_t>>> waiting_{};
};

}  // namespace trace
