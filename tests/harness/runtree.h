// How the harness keeps every process that a run starts within the run, whatever session
// or process group it makes (script and setsid make their own, a program may fork and
// leave its children): the harness's side of run(), used by harness.cpp alone.
//
// A run's processes are found three ways, the first that the machine allows:
// - a cgroup of the run's own, where the test process can make one (as root): every
//   process started in it stays in it, and the kernel lists them all;
// - its mark, HARNESS_RUN=PID-N in the environment of every process it starts, which
//   /proc/PID/environ shows to the same user and to root (a program may clear it);
// - the test process is a subreaper: whatever a run's processes leave running when they
//   end becomes a child of the test process, never of init, and such a child is the run's
//   when the run is the only one running.
// The run's process group is always one of them. Ending a run kills every process found,
// again until none is left. The test process also ends every run's processes before it
// dies of SIGTERM, SIGINT or SIGHUP, or of its own time limit (HARNESS_TIME_LIMIT, in
// seconds), which comes before CTest's (tests/test_costs.cmake).
//
// Every cgroup and directory that a test process makes carries its pid in its name
// (demo-run-PID-N, demo-test-PID-XXXXXX): whoever had to SIGKILL it can find them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace harness::tree {

// The contents of `file`, or what could be read of it (empty when it cannot be opened).
// With read(2): the files of /proc vanish with their process, even midway, and a stream's
// buffer throws at that.
std::string textOf(const std::filesystem::path& file);

// A process as its /proc/PID/stat shows it; nothing once it is gone.
struct Entry {
  pid_t pid, ppid, pgrp;
  char state;  // 'R', 'S', 'T' (stopped), 'Z', ...
};
std::optional<Entry> entryOf(pid_t pid);
// Every process of the machine that this process can see.
std::vector<Entry> allProcesses();

// Removes `dir` and all below it, its folders made writable first: a row may leave one
// that its owner may not change.
void removeTree(const std::filesystem::path& dir);

// Makes the test process a subreaper, ignores SIGPIPE (a program that stops reading its
// input ends the feeding with an error, not the test), and starts the keeper thread that
// watches for the signals and the time limit above. Done once; every run calls it.
void prepareTestProcess();

// Directories that the keeper removes when the test process ends by a signal or its time
// limit: each test's, until its TearDown removes it itself.
void removeOnAbort(const std::filesystem::path& dir);
void forget(const std::filesystem::path& dir);

// Held by run() from its fork until its tree knows the started pid, so that a child just
// forked is never taken for an adopted orphan.
std::unique_lock<std::recursive_mutex> forkLock();

// Reaps the ended processes that the test process adopted as the subreaper of its runs.
void reapAdopted();

// What a run may be limited to beside its resource limits.
struct Bounds {
  std::optional<std::uint64_t> memory{};     // bytes: a memory cgroup of the run's own
  std::optional<std::uint64_t> processes{};  // where a pids cgroup can be made: pids.max
};

// The processes of one run. Made before the fork; the child joins the run's cgroups
// through joins() before it becomes the program, and carries mark() in its environment.
class RunTree {
 public:
  explicit RunTree(const Bounds& bounds);
  RunTree(const RunTree&) = delete;
  RunTree& operator=(const RunTree&) = delete;
  ~RunTree();  // ends whatever is left, removes the cgroups

  // "HARNESS_RUN=PID-N", the environment entry of the run's processes.
  const std::string& mark() const { return mark_; }
  // The descriptors of the cgroups' cgroup.procs, to which the child writes "0".
  std::vector<int> joins() const;
  // Whether the memory cgroup asked for was made, with its limit.
  bool memoryLimited() const { return memoryLimited_; }
  // The cgroup that holds every process of the run, or nothing where none could be made.
  const std::filesystem::path& cgroup() const { return tracking_; }

  // The started program: the leader of the run's process group.
  void started(pid_t pid) { leader_ = pid; }
  pid_t leader() const { return leader_; }
  // The run's processes still alive (not yet ended, zombies left out).
  std::vector<pid_t> members() const;
  // Kills every process of the run, again until none is left, and reaps those that were
  // the test process's children. The started program itself is left to its waitpid.
  void end();
  // What each live process of the run is doing, one line each ("pid 12 (sortfeed): in
  // read on descriptor 3, pipe:[4567]"); empty when none is alive.
  std::string blockedIn() const;
  // Removes the run's cgroups, and any that its processes made below them.
  void removeCgroups();

 private:
  struct Group {
    std::filesystem::path dir;
    int procs = -1;  // cgroup.procs, open for writing
  };
  // A cgroup named name_ below `parent`, recorded in groups_; none (procs -1) if it cannot
  // be made.
  Group make(const std::filesystem::path& parent);

  std::string mark_;
  std::string name_;  // demo-run-PID-N
  std::vector<Group> groups_;
  std::filesystem::path tracking_;
  bool trackingV2_ = false;
  bool memoryLimited_ = false;
  pid_t leader_ = 0;
};

// The name of system call `number` of x86-64 (as /proc/PID/syscall gives it), or
// "system call N" for one the table does not hold.
std::string systemCallName(long number);

}  // namespace harness::tree
