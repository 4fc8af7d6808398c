// What the tour's tests share: starting the tour as a user would, and cutting its output
// into steps.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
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

// The environment for a tour whose programs run where LeakSanitizer cannot work: under
// strace (ptrace), or under limits that leave it no thread or descriptor of its own. The
// inherited sanitizer options stay; only the leak check at exit is turned off.
inline std::map<std::string, std::string> withoutLeakCheck() {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  return {{"ASAN_OPTIONS", (inherited ? std::string(inherited) + ":" : "") + "detect_leaks=0"}};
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

// The status of each command in a step's output, in order.
inline std::vector<int> exits(const std::string& section) {
  static const std::regex status(R"(\n\[exit ([0-9]+)\]\n)");
  std::vector<int> found;
  for (std::sregex_iterator it(section.begin(), section.end(), status), end; it != end; ++it)
    found.push_back(std::stoi((*it)[1]));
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
