// The processes a check starts (compilers, linkers, test programs), each in a process
// group of its own, with its limits and its time, and all that they leave behind: the
// check is a subreaper, so that whatever a test program started and left comes back to it
// to be ended, whatever its process group or session; a test program that stops (SIGSTOP
// from the program it tests) is ended at once; the cgroups and folders a test program made
// are removed once it has ended; Ctrl-C, SIGTERM and SIGHUP end everything before the check.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace labcheck {

namespace fs = std::filesystem;

struct Command {
  std::vector<std::string> argv;           // argv[0] found on PATH when it holds no '/'
  fs::path cwd;                            // where it runs; empty: here
  std::map<std::string, std::string> env;  // set in (or, when empty, taken out of) the
                                           // check's own environment
  fs::path output;                         // standard output and error go there
  std::vector<std::pair<int, rlim_t>> limits;
  std::chrono::seconds timeout{300};
};

struct Ended {
  pid_t pid = 0;
  int status = 0;         // the wait status
  bool timedOut = false;  // killed when its time was up
  bool stopped = false;   // killed when it was stopped by a signal
  // "exit 1", "killed by signal 9 (Killed)", "stopped by signal 19 (Stopped (signal))" …
  std::string how() const;
};

class Processes {
 public:
  // Blocks the signals the check waits for, makes the check a subreaper.
  Processes();
  ~Processes();
  Processes(const Processes&) = delete;
  Processes& operator=(const Processes&) = delete;

  // Starts `command`; 0 if it could not be forked.
  pid_t start(const Command& command);
  // Waits until one started process has ended; nothing when none is running or an
  // interrupting signal came (then interrupted() tells which). A process that stops is
  // killed; one past its time is killed. What came back to the check from a process that
  // ended is killed with it, and the memory cgroups it made are removed.
  std::optional<Ended> next();
  // Runs `command` to its end.
  std::optional<Ended> run(const Command& command);
  int interrupted() const { return signal_; }
  // Ends every process started and all that came back to the check, and removes the
  // cgroups they made.
  void endAll();

 private:
  struct Started {
    std::chrono::steady_clock::time_point start, deadline;
    bool timedOut = false, stopped = false;
  };
  void endOrphans();
  std::map<pid_t, Started> started_;
  std::vector<Ended> pending_;  // ends that run() saw while it waited for its own
  int signal_ = 0;
  sigset_t before_;  // the signal mask to restore
};

// What a test process that has ended left behind, found by its pid: the cgroups it made
// below its own (the harness names them WORD-PID-N: demo-run-PID-N, parmatmul-edge-PID-N),
// their processes killed and the cgroups removed; and its folders and files in /tmp
// (demo-test-PID-…, demo-stage-PID-…), where it may have put those for the user nobody.
// Nothing is done where none is found.
void removeLeftoversOf(pid_t testProcess);

// Removes a directory and all in it, making its folders writable first (a program may
// have left one read-only).
void removeTree(const fs::path& dir);

}  // namespace labcheck
