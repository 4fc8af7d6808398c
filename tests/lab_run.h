// What the lab's tests share: starting the lab as a learner would, with the programs the
// suite built, and running a command as the lab's exercises run theirs.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace lab {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a run showed: its output (standard error in place) and the statuses of its last
// pipeline, "0 0" for two commands.
struct Seen {
  std::string out;
  std::string statuses;
};

// The lines of TEXT that hold a match of PATTERN.
inline int countLines(const std::string& text, const std::string& pattern) {
  const std::regex line(pattern);
  std::istringstream in(text);
  int n = 0;
  for (std::string l; std::getline(in, l);) n += std::regex_search(l, line) ? 1 : 0;
  return n;
}

class Test : public harness::ProgramTest {
 protected:
  // A launch of the lab with the built programs, its scratch directory in root()/tmp, its
  // progress in root()/state (XDG_STATE_HOME) and a HOME of its own, root()/home, which it
  // leaves empty; with `seed` (LAB_SEED) when it is set.
  harness::Launch labLaunch(const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout) const {
    harness::Launch launch;
    launch.path = std::string(HARNESS_SOURCE_DIR) + "/lab";
    launch.argv = {"lab"};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.cwd = work();
    for (const char* dir : {"tmp", "state", "home"}) fs::create_directories(root() / dir);
    launch.env = {{"TOUR_BIN", HARNESS_BIN_DIR},
                  {"TMPDIR", (root() / "tmp").string()},
                  {"XDG_STATE_HOME", (root() / "state").string()},
                  {"HOME", (root() / "home").string()}};
    if (!seed.empty()) launch.env["LAB_SEED"] = seed;
    launch.timeout = timeout;
    return launch;
  }
  // The lab's progress file, as --help names it.
  fs::path progressFile() const { return root() / "state" / "posix_demos" / "lab-progress"; }
  // LAB_SEED for the launches, unless empty.
  std::string seed;
  // The lab run to its end, as labLaunch describes it, with `input` on standard input.
  harness::Result lab(const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout = 120s,
                      const std::string& input = "") const {
    harness::Launch launch = labLaunch(args, timeout);
    launch.when.stdinBytes = input;
    return harness::run(launch);
  }
  // The lab asking exercise NAME on a terminal: once it has asked, `typed` is typed
  // there, when it is known.
  harness::Result asking(const std::string& name, std::shared_future<std::string> typed) const {
    harness::Launch launch = labLaunch({name}, 120s);
    launch.when.input = harness::Input::Terminal;
    launch.during = [typed](harness::Session& session) {
      if (session.waitForOutput("\n> ", 100s) && typed.wait_for(100s) == std::future_status::ready)
        session.send(typed.get() + "\n");
    };
    return harness::run(launch);
  }
  // COMMAND run in a directory of its own that holds links to the programs.
  Seen own(const std::string& command) const {
    const fs::path dir = root() / "own";
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& entry : fs::directory_iterator(HARNESS_BIN_DIR))
      fs::create_symlink(entry.path(), dir / entry.path().filename());
    harness::Launch launch;
    launch.path = "/bin/bash";
    launch.argv = {"bash", "-c", command + "\necho \"${PIPESTATUS[*]}\" > .status"};
    launch.cwd = dir;
    launch.timeout = 60s;
    harness::Result r = harness::run(launch);
    std::ifstream status(dir / ".status");
    Seen seen{r.out + r.err, ""};
    std::getline(status, seen.statuses);
    return seen;
  }
};

}  // namespace lab
