// What the tour's tests share: starting the tour as a user would, and cutting its output
// into steps.
#pragma once

#include <sys/types.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace tour {

// A launch of the tour in `cwd` with these arguments, the parent of its scratch directory
// and its programs. More environment variables come in `env`.
inline harness::Launch launchOf(const std::filesystem::path& cwd,
                                const std::vector<std::string>& args, const std::string& tmpdir,
                                const std::string& bin, std::map<std::string, std::string> env = {},
                                std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  harness::Launch launch;
  launch.path = std::string(HARNESS_SOURCE_DIR) + "/tour";
  launch.argv = {"tour"};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.cwd = cwd;
  env.emplace("TOUR_BIN", bin);
  env.emplace("TMPDIR", tmpdir);
  launch.env = std::move(env);
  launch.timeout = timeout;
  return launch;
}

// The tour run to its end, as launchOf describes it.
inline harness::Result run(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                           const std::string& tmpdir, const std::string& bin,
                           std::map<std::string, std::string> env = {},
                           std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  return harness::run(launchOf(cwd, args, tmpdir, bin, std::move(env), timeout));
}

// The output of each step, by name, from its heading to the next heading.
inline std::map<std::string, std::string> sections(const std::string& out) {
  static const std::regex heading(R"(\n== ([a-z-]+)[:\n])");
  std::map<std::string, std::string> found;
  std::vector<std::pair<std::string, size_t>> starts;
  for (std::sregex_iterator it(out.begin(), out.end(), heading), end; it != end; ++it)
    starts.emplace_back((*it)[1], static_cast<size_t>(it->position()));
  for (size_t i = 0; i < starts.size(); i++) {
    const size_t stop = i + 1 < starts.size() ? starts[i + 1].second : out.size();
    found[starts[i].first] = out.substr(starts[i].second, stop - starts[i].second);
  }
  return found;
}

// A command of a step as the tour shows it: "$ " and its first line, its further lines
// indented by two blanks, then its output (standard error in place), then "[exit N]".
struct Shown {
  std::string command;  // its lines, joined by newlines
  std::string output;
  int status = -1;                   // the status of its last command, as $? gives it
  std::vector<int> statuses;         // for a pipeline, each command's, left to right
  std::vector<std::string> notices;  // the "notice: " lines since the command before
};

// The commands of a step's output, in order.
inline std::vector<Shown> commandsIn(const std::string& section) {
  static const std::regex exitLine(R"(\[exit ([0-9]+( [0-9]+)*)\])");
  std::vector<Shown> shown;
  std::vector<std::string> notices;
  std::istringstream lines(section);
  enum { Outside, Command, Output } at = Outside;
  for (std::string line; std::getline(lines, line);) {
    std::smatch status;
    if (at == Outside && line.rfind("$ ", 0) == 0) {
      shown.push_back({line.substr(2), "", -1, {}, std::move(notices)});
      notices.clear();
      at = Command;
    } else if (at == Command && line.size() > 2 && line.rfind("  ", 0) == 0 &&
               (std::islower(static_cast<unsigned char>(line[2])) || line[2] == '.')) {
      shown.back().command.append("\n").append(line, 2);
    } else if (at != Outside && std::regex_match(line, status, exitLine)) {
      std::istringstream numbers(status[1]);
      for (int n; numbers >> n;) shown.back().statuses.push_back(n);
      shown.back().status = shown.back().statuses.back();
      at = Outside;
    } else if (at != Outside) {
      shown.back().output += line + "\n";
      at = Output;
    } else if (line.rfind("notice: ", 0) == 0) {
      notices.push_back(line.substr(8));
    }
  }
  return shown;
}

// The status of each command in a step's output, in order.
inline std::vector<int> exits(const std::string& section) {
  std::vector<int> found;
  for (const Shown& command : commandsIn(section)) found.push_back(command.status);
  return found;
}

// The steps ./tour --list gives for `mode` (tour, failures, what-if), by name, with the
// programs each one runs.
inline std::map<std::string, std::string> listed(const std::string& mode) {
  harness::Result r =
      run(std::filesystem::temp_directory_path(), {"--list"}, "/nowhere", "/nowhere");
  EXPECT_TRUE(r.exited(0)) << r.err;
  std::map<std::string, std::string> found;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
    EXPECT_EQ(fields.size(), 4u) << line;
    if (fields.size() == 4 && fields[0] == mode) found[fields[2]] = fields[3];
  }
  return found;
}

// The name of the process `pid` (its first 15 bytes, as ps shows it).
inline std::string comm(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(file, name);
  return name;
}

// The processes of a tour still alive, as "PID NAME": any whose working directory is in
// `root`, where the tour's scratch directory is, or which is in the process group
// `group`, the tour's. Ended ones (state Z) are dead, only not yet waited for. A command
// that script started, in a session of its own, is found by its directory.
inline std::vector<std::string> leftOf(const std::filesystem::path& root, pid_t group) {
  std::vector<std::string> found;
  const std::string inside = std::filesystem::canonical(root).string() + "/";
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "stat");
    std::string line;
    if (!std::getline(file, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    std::error_code error;
    const std::string cwd =
        std::filesystem::read_symlink(entry.path() / "cwd", error).string() + "/";
    if (state != 'Z' && (pgrp == group || cwd.rfind(inside, 0) == 0))
      found.push_back(name + " " + comm(static_cast<pid_t>(std::stol(name))));
  }
  return found;
}

// A test that runs the tour from its own empty directory, with the scratch directory
// made in root()/tmp, and the programs the suite built.
class Test : public harness::ProgramTest {
 protected:
  harness::Result tour(const std::vector<std::string>& args,
                       std::map<std::string, std::string> env = {}) {
    std::filesystem::create_directories(root() / "tmp");
    return tour::run(work(), args, (root() / "tmp").string(), HARNESS_BIN_DIR, std::move(env));
  }
};

}  // namespace tour
