// The tour runs to its end: every program's step ran, showed what that program shows,
// and each command in it ended with the status it should. The tour leaves nothing
// behind, uses no colour when its output is not a terminal, and runs one step by name.
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct StepCase {
  const char* name;
  std::vector<int> exits;  // the status of each command of the step, in order
  std::vector<std::string> shows;  // what the step's output must hold, in this order
};

const std::vector<StepCase> steps = {
  {"greeter", {0, 0}, {"$ ./greeter\nhello world \n[exit 0]\n"}},
  {"lineecho", {0}, {"you wrote : abc\n\nyou wrote : this line\n"}},
  {"arglist", {0}, {"argv[1]=one\nargv[2]=two words\nargv[3]=\n"}},
  {"argmean", {0, 0}, {"avg=333333.343750\n"}},
  {"rawwrite", {0, 0, 1}, {"hello world\nt is longer than twelve\n", "$ ./rawwrite missing.txt\nopen error: No such file or directory\n"}},
  {"streamwrite", {0}, {"I write on the standart output \n"}},
  {"twinproc", {0, 0, 0}, {"$ ./twinproc | cat\nbefore fork, ", "after fork in the child, child=0,", "before fork, ",
                           " Return code : 0.\n", " Child didn't end normaly.\n killed by signal : 15.\n"}},
  {"filesort", {0, 0, 0}, {"ant\ncat\nmole\nzebra\n"}},
  {"unpackrun", {0, 0}, {"packed by the tour\n"}},
  {"chantalk", {0, 0}, {"child received [first message from parent to child\n]\n"}},
  {"pairtalk", {0}, {"parent received [second message from child to parent\n]\n"}},
  {"sortfeed", {0, 0}, {"line 7: the pip]\nparent received [e brings"}},
  {"notepass", {0}, {"main thread reading msg: thread writing to msg\n"}},
  {"parmatmul", {0, 0}, {"duration: "}},
};

// The output of each step, by name, from its heading to the next heading.
std::map<std::string, std::string> sections(const std::string& out) {
  static const std::regex heading(R"(\n== ([a-z]+)[:\n])");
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

std::vector<int> exits(const std::string& section) {
  static const std::regex status(R"(\n\[exit ([0-9]+)\]\n)");
  std::vector<int> found;
  for (std::sregex_iterator it(section.begin(), section.end(), status), end; it != end; ++it)
    found.push_back(std::stoi((*it)[1]));
  return found;
}

class Tour : public harness::ProgramTest {
 protected:
  harness::Result tour(std::vector<std::string> args) {
    harness::Launch launch;
    launch.path = std::string(HARNESS_SOURCE_DIR) + "/tour";
    launch.argv = {"tour"};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.cwd = work();
    fs::create_directory(root() / "tmp");
    launch.env = {{"TOUR_BIN", HARNESS_BIN_DIR}, {"TMPDIR", (root() / "tmp").string()}};
    launch.timeout = 60s;
    return harness::run(launch);
  }
};

TEST_F(Tour, EveryStepRunsAndEndsAsItShould) {
  harness::Result r = tour({});
  ASSERT_TRUE(r.exited(0)) << r.describe();
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no colour when the output is not a terminal";
  std::map<std::string, std::string> found = sections(r.out);
  for (const StepCase& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_EQ(found.count(step.name), 1u) << "the tour has no step for " << step.name;
    const std::string& section = found[step.name];
    EXPECT_EQ(exits(section), step.exits) << section;
    size_t at = 0;
    for (const std::string& text : step.shows) {
      at = section.find(text, at);
      ASSERT_NE(at, std::string::npos) << "no " << ::testing::PrintToString(text) << " in\n" << section;
    }
  }
  EXPECT_EQ(found.size(), steps.size());
  EXPECT_TRUE(fs::is_empty(work())) << "the tour works only in its scratch directory";
  EXPECT_TRUE(fs::is_empty(root() / "tmp")) << "the scratch directory is removed";
}

TEST_F(Tour, RunsOneStepByName) {
  harness::Result r = tour({"argmean"});
  ASSERT_TRUE(r.exited(0)) << r.describe();
  std::map<std::string, std::string> found = sections(r.out);
  EXPECT_EQ(found.size(), 1u);
  EXPECT_EQ(exits(found["argmean"]), (std::vector<int>{0, 0}));

  harness::Result wrong = tour({"nosuchstep"});
  EXPECT_TRUE(wrong.exited(2)) << wrong.describe();
  EXPECT_NE(wrong.err.find("no step named 'nosuchstep'"), std::string::npos) << wrong.err;
}

TEST_F(Tour, ShowsTheSystemCallsOfAStep) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  harness::Result r = tour({"--strace", "sortfeed"});
  ASSERT_TRUE(r.exited(0)) << r.describe();
  for (const char* call : {"pipe2([3, 4], 0) = 0", "dup2(", "execve(\"/usr/bin/sort\", [\"sort\"]", "wait4("})
    EXPECT_NE(r.out.find(call), std::string::npos) << call << " in\n" << r.out;
  EXPECT_EQ(r.out.find("ld.so.cache"), std::string::npos) << "the loader's calls are left out";
}

}  // namespace
