// The what-if tour shows each mistake and process state as it really happens: the hangs of
// a close left out of a copy of the source (the line taken out shown by diff, the copy
// built as the programs were), stopped after two seconds, with the descriptors /proc
// showed while they hung, and a left-out close of a reading end that changes nothing; two
// processes that each write more than a pipe holds before they read, both found in write;
// arglist killed by SIGPIPE, and its report when SIGPIPE is ignored; a zombie, then none;
// an orphan adopted, its lines arriving late; a stopped child whose parent reports only
// its end; 400 KiB that a child shares with its parent until it writes them, and then owns.
// The whole tour leaves nothing behind, and neither does a tour interrupted with Ctrl-C
// in the middle of a step.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "tour_run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a command's output showed of what the test cannot know beforehand: pids, pipes,
// addresses, by name.
using Seen = std::map<std::string, std::string>;

// Runs of blanks made one, and blanks at a line's start none.
std::string squeezed(const std::string& text) {
  static const std::regex leading("(^|\n) +"), inner(" +");
  return std::regex_replace(std::regex_replace(text, leading, "$1"), inner, " ");
}

// Matches a command's whole output with `expected`, literal text in which {name} stands
// for a number, {name:hex} for an address (0x...), {name:text} for any text within a
// line (the harness's holes). A name stands for one value wherever it appears, and, where
// `distinct`, different names for different values. Blanks are compared squeezed, since
// ps pads its columns to the widest value.
std::optional<Seen> match(const std::string& output, const std::string& expected, bool distinct) {
  return harness::matchHoles(squeezed(expected), squeezed(output), {.distinct = distinct});
}

// The number a name stood for.
long number(const Seen& seen, const std::string& name) { return std::stol(seen.at(name)); }

// Each step's commands: their statuses, and what each one's output must be. A check
// compares what was seen with what the test can see itself, such as its own pid.
struct StepCase {
  const char* name;
  std::vector<std::vector<int>> exits;  // for a pipeline, one status for each of its commands
  std::vector<std::string> outputs;
  std::function<void(const std::vector<Seen>&)> check{};
  std::chrono::seconds atLeast{0};  // what the step's sleeps and hangs add up to
  bool distinct = true;             // different names in `outputs` stand for different values
};

const std::string psHeader = "PID PPID S COMMAND\n";

const std::vector<StepCase> stepCases = {
    {"unclosed",
     {{0}, {1}, {0}, {124}, {1}, {0}, {124}, {1}, {0}, {0, 0}, {0}, {1}, {0}, {124}, {1}, {0}, {0}},
     {"",
      // One line taken out of the copy, nothing added: the parent's close of the writing
      // end of the pipe it reads.
      "--- chantalk.cpp\t{old:text}\n+++ chantalk-parent-open.cpp\t{new:text}\n"
      "@@ -{at},7 +{at},6 @@\n     }\n \n     close(parentToChild[0]);\n"
      "-    close(childToParent[1]);{why:text}\n"
      "     drainChannel(childToParent[0], parentReport);\n     close(childToParent[0]);\n"
      "     sendMessages(parentToChild[1], parentFirst, parentSecond, usePause);\n",
      "",
      // The parent holds both ends of the pipe it reads; the child the reading end of the other.
      "lr-x------ /proc/{parent}/fd/3 -> pipe:[{in}]\n"
      "l-wx------ /proc/{parent}/fd/4 -> pipe:[{in}]\n"
      "l-wx------ /proc/{parent}/fd/6 -> pipe:[{out}]\n"
      "lr-x------ /proc/{child}/fd/5 -> pipe:[{out}]\n",
      "--- chantalk.cpp\t{old:text}\n+++ chantalk-child-open.cpp\t{new:text}\n"
      "@@ -{at},7 +{at},6 @@\n \n     if (child == 0) {\n         close(childToParent[0]);\n"
      "-        close(parentToChild[1]);\n"
      "         sendMessages(childToParent[1], childFirst, childSecond, usePause);\n"
      "         close(childToParent[1]);{why:text}\n"
      "         drainChannel(parentToChild[0], childReport);\n",
      "",
      // The parent holds nothing; the child both ends of the pipe it reads.
      "lr-x------ /proc/{child}/fd/5 -> pipe:[{out}]\n"
      "l-wx------ /proc/{child}/fd/6 -> pipe:[{out}]\n",
      "--- chantalk.cpp\t{old:text}\n+++ chantalk-child-reader.cpp\t{new:text}\n"
      "@@ -{at},7 +{at},6 @@\n     if (child == -1) { perror(\"fork\"); return 1; }\n \n"
      "     if (child == 0) {\n"
      "-        close(childToParent[0]);\n"
      "         close(parentToChild[1]);\n"
      "         sendMessages(childToParent[1], childFirst, childSecond, usePause);\n"
      "         close(childToParent[1]);{why:text}\n",
      "",
      // A reading end left open: the exchange is the unchanged program's.
      "child received [first message from parent to child\n]\n"
      "child received [second message from parent to child\n]\n"
      "parent received [first message from child to parent\n]\n"
      "parent received [second message from child to parent\n]\n",
      "",
      "--- pairtalk.cpp\t{old:text}\n+++ pairtalk-child-open.cpp\t{new:text}\n"
      "@@ -{at},7 +{at},6 @@\n     if (child == -1) { perror(\"fork\"); return 1; }\n \n"
      "     if (child == 0) {\n"
      "-        close(sockFd[1]);\n"
      "         sendMessages(sockFd[0], childFirst, childSecond, usePause);\n"
      "         shutdown(sockFd[0], SHUT_WR);{why:text}\n"
      "         drainChannel(sockFd[0], childReport);\n",
      "",
      // The child holds the parent's socket as well as its own.
      "lrwx------ /proc/{child}/fd/3 -> socket:[{own}]\n"
      "lrwx------ /proc/{child}/fd/4 -> socket:[{other}]\n",
      "--- pairtalk.cpp\t{old:text}\n+++ pairtalk-parent-open.cpp\t{new:text}\n"
      "@@ -{at},7 +{at},6 @@\n         return 0;\n     }\n \n"
      "-    close(sockFd[0]);\n"
      "     drainChannel(sockFd[1], parentReport);\n"
      "     sendMessages(sockFd[1], parentFirst, parentSecond, usePause);{why:text}\n"
      "     close(sockFd[1]);{end:text}\n",
      "",
      // The parent holds the child's socket as well as its own, and the exchange ends.
      "lrwx------ /proc/{parent}/fd/3 -> socket:[{other}]\n"
      "lrwx------ /proc/{parent}/fd/4 -> socket:[{own}]\n"
      "lrwx------ /proc/{child}/fd/3 -> socket:[{other}]\n"
      "child received [first message from parent to child\n]\n"
      "child received [second message from parent to child\n]\n"
      "parent received [first message from child to parent\n]\n"
      "parent received [second message from child to parent\n]\n"},
     {},
     10s},
    // Each side writes 71,000 bytes before it reads: both wait in write.
    {"deadlock",
     {{0}, {1}, {0}, {124}},
     {"",
      "--- chantalk.cpp\t{old:text}\n+++ chantalk-deadlock.cpp\t{new:text}\n"
      "@@ -{a},7 +{a},7 @@\n     if (child == 0) {\n         close(childToParent[0]);\n"
      "         close(parentToChild[1]);\n"
      "-        sendMessages(childToParent[1], childFirst, childSecond, usePause);\n"
      "+        for (int i = 0; i < 1000; i++) sendMessages(childToParent[1], childFirst, "
      "childSecond, usePause);\n"
      "         close(childToParent[1]);{why:text}\n"
      "         drainChannel(parentToChild[0], childReport);\n         close(parentToChild[0]);\n"
      "@@ -{b},6 +{b},7 @@\n \n     close(parentToChild[0]);\n"
      "     close(childToParent[1]);{because:text}\n"
      "+    for (int i = 0; i < 1000; i++) sendMessages(parentToChild[1], parentFirst, "
      "parentSecond, usePause);\n"
      "     drainChannel(childToParent[0], parentReport);\n     close(childToParent[0]);\n"
      "     sendMessages(parentToChild[1], parentFirst, parentSecond, usePause);\n",
      "", "the parent is in system call {write}\nthe child is in system call {write}\n"},
     [](const std::vector<Seen>& seen) {
#ifdef SYS_write
       EXPECT_EQ(seen[3].at("write"), std::to_string(SYS_write)) << "both are in write";
#endif
     },
     2s},
    {"sigpipe",
     {{141, 0}, {0}, {1, 0}},
     {"argv[0]=./arglist\n", "PIPE\n", "argv[0]=./arglist\nwrite error: Broken pipe\n"}},
    {"zombie",
     {{1}},
     {psHeader +
      "{parent} {shell} T sortfeed\n"
      "{child} {parent} Z sort\n"
      "parent received [apple\nfig\npear\n]\n" +
      psHeader}},
    {"orphan",
     {{0}},
     {psHeader + "{parent} {shell} S twinproc\n" + "{child} {parent} S twinproc\n" +
      "{where:text} {parent} Killed ./twinproc > twin.pipe\n" + psHeader +
      "{child} {adopter} S twinproc\n"
      "PID COMMAND\n"
      "{adopter} {name:text}\n"
      // The child's lines come only when it ends, and tell the parent it had then.
      "before fork, pid={parent}, ppid={shell}, value=100 ({address:hex})\n"
      "after fork in the child, child=0, pid={child}, ppid={parent}, value=110 ({address})\n"},
     [](const std::vector<Seen>& seen) {
       // The test process adopts the orphans of what it starts (a subreaper), so the
       // orphan's new parent is this process, and the step names it.
       EXPECT_EQ(seen[0].at("adopter"), std::to_string(::getpid())) << "the adopting process";
       EXPECT_EQ(seen[0].at("name"), tour::comm(::getpid()));
     },
     10s},
    {"stopped",
     {{0}},
     {psHeader + "{parent} {shell} S twinproc\n" + "{child} {parent} T twinproc\n" +
      "twinproc {parent} is in system call {call}\n" + psHeader + "{parent} {shell} S twinproc\n" +
      "{child} {parent} S twinproc\n" +
      // Into a pipe each process's lines come when it ends: the child's first, and only
      // then the parent's report.
      "before fork, pid={parent}, ppid={shell}, value=100 ({address:hex})\n"
      "after fork in the child, child=0, pid={child}, ppid={parent}, value=110 ({address})\n"
      "before fork, pid={parent}, ppid={shell}, value=100 ({address})\n"
      "after fork in the parent, child={child}, pid={parent}, ppid={shell}, value=1100 "
      "({address})\n"
      " Child ended normaly .\n Return code : 0.\n"},
     [](const std::vector<Seen>& seen) {
#ifdef SYS_wait4
       EXPECT_EQ(seen[0].at("call"), std::to_string(SYS_wait4)) << "the parent is in wait4";
#endif
     },
     10s},
    // Before the child writes, the 400 KiB its parent filled are shared (dirty pages mapped
    // by both); after, they are its own.
    {"cow",
     {{0}, {1}, {0}, {0}},
     {"",
      "--- twinproc.cpp\t{old:text}\n+++ twinproc-cow.cpp\t{new:text}\n"
      "@@ -{a},14 +{a},18 @@\n \n #include <cstdio>\n \n"
      "+char pages[400 * 1024];\n"
      " int main() {\n     int value = 100;\n"
      "+    for (int i = 0; i < 400 * 1024; i++) pages[i] = 1;\n"
      "     printf(\"before fork, pid=%d, ppid=%d, value=%d (%p)\\n\", getpid(), getppid(), value, "
      "static_cast<void*>(&value));\n \n"
      "     pid_t child = fork();\n     if (child == -1) { perror(\"fork\"); return 1; }\n \n"
      "     if (child == 0) {\n"
      "+        sleep(1);\n"
      "+        for (int i = 0; i < 400 * 1024; i++) pages[i] = 2;\n"
      "         value += 10;\n"
      "         printf(\"after fork in the child, child=%d, pid=%d, ppid=%d, value=%d (%p)\\n\", "
      "child, getpid(), getppid(),\n"
      "                value, static_cast<void*>(&value));\n",
      "",
      "Shared_Dirty: {sharedBefore} kB\nPrivate_Dirty: {ownBefore} kB\n"
      "Shared_Dirty: {sharedAfter} kB\nPrivate_Dirty: {ownAfter} kB\n"},
     [](const std::vector<Seen>& seen) {
       // 400 KiB, 100 pages of 4 KiB, and what else the child wrote for the first time
       // meanwhile (its printf's buffer).
       const long shared = number(seen[3], "sharedBefore") - number(seen[3], "sharedAfter");
       const long own = number(seen[3], "ownAfter") - number(seen[3], "ownBefore");
       EXPECT_GE(shared, 380) << "the pages the child wrote are no longer shared";
       EXPECT_LE(shared, 440);
       EXPECT_GE(own, 380) << "the child has a copy of each page it wrote";
       EXPECT_LE(own, 440);
     },
     1s,
     false},
};

// The output as printed, then with the rows of each ps listing in every order: ps lists
// processes by pid, and once the machine's pids wrap a child's can be the smaller.
std::vector<std::string> psOrders(const std::string& output) {
  struct Part {
    bool rows = false;  // a listing's rows, in any order; else lines kept as they are
    std::vector<std::string> lines;
  };
  std::vector<Part> parts;
  static const std::regex row(R"( *[0-9]+ .*)");
  std::istringstream in(output);
  bool listing = false;  // the line before was a ps header or one of its rows
  for (std::string line; std::getline(in, line);) {
    const bool isRow = listing && std::regex_match(line, row);
    if (parts.empty() || parts.back().rows != isRow) parts.push_back({isRow, {}});
    parts.back().lines.push_back(line + "\n");
    listing = isRow || line.find("PID") != std::string::npos;
  }
  std::vector<std::string> variants = {""};
  for (Part& part : parts) {
    std::vector<std::string> orders;
    if (part.rows) std::sort(part.lines.begin(), part.lines.end());
    do {
      std::string text;
      for (const std::string& line : part.lines) text += line;
      orders.push_back(text);
    } while (part.rows && std::next_permutation(part.lines.begin(), part.lines.end()));
    std::vector<std::string> longer;
    for (const std::string& before : variants)
      for (const std::string& order : orders) longer.push_back(before + order);
    variants = std::move(longer);
  }
  variants.insert(variants.begin(), output);
  return variants;
}

// Checks the output of one step against its row: the statuses, each command's whole
// output, then what was seen.
void checkStep(const StepCase& row, const std::string& section) {
  const std::vector<tour::Shown> ran = tour::commandsIn(section);
  std::vector<std::vector<int>> statuses;
  for (const tour::Shown& command : ran) statuses.push_back(command.statuses);
  ASSERT_EQ(statuses, row.exits) << section;
  std::vector<Seen> seen;
  for (size_t i = 0; i < ran.size(); i++) {
    std::optional<Seen> found;
    for (const std::string& variant : psOrders(ran[i].output))
      if ((found = match(variant, row.outputs[i], row.distinct))) break;
    ASSERT_TRUE(found) << "command " << i + 1 << " printed\n"
                       << ran[i].output << "which is not\n"
                       << row.outputs[i];
    seen.push_back(*found);
  }
  if (row.check) row.check(seen);
}

class WhatIf : public tour::Test {
 protected:
  // Nothing of the tour is left: no process, no scratch directory, nothing written in
  // the working directory. A process killed at the tour's end may take a moment to die.
  void expectNothingLeft(pid_t tour) {
    std::vector<std::string> left;
    harness::waitUntil([&] { return (left = tour::leftOf(root(), tour)).empty(); }, 3s);
    EXPECT_EQ(left, std::vector<std::string>{}) << "processes of the tour still running";
    EXPECT_TRUE(fs::is_empty(root() / "tmp")) << "the scratch directory is removed";
    EXPECT_TRUE(fs::is_empty(work())) << "the tour works only in its scratch directory";
  }
};

class WhatIfStep : public WhatIf, public ::testing::WithParamInterface<StepCase> {};

TEST_P(WhatIfStep, ShowsWhatReallyHappens) {
  const StepCase& row = GetParam();
  const auto start = Clock::now();
  harness::Result r = tour({"--what-if", row.name});
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r.exited(0));
  std::map<std::string, std::string> found = tour::sections(r.out);
  ASSERT_EQ(found.size(), 1u) << r.out;
  ASSERT_EQ(found.count(row.name), 1u) << r.out;
  checkStep(row, found[row.name]);
  EXPECT_GE(took, row.atLeast) << "the hangs and sleeps ran their time";
  expectNothingLeft(r.pid);
}

INSTANTIATE_TEST_SUITE_P(Tour, WhatIfStep, ::testing::ValuesIn(stepCases), harness::RowName());

// Steps of both groups, named out of order, run in the tour's order, each under its
// group's heading (every step is also run alone above, in parallel).
TEST_F(WhatIf, RunsTheStepsInTheirGroupsAndLeavesNothing) {
  harness::Result r = tour({"--what-if", "zombie", "sigpipe"});
  ASSERT_TRUE(r.exited(0));
  const size_t first = r.out.find("\n━━ Descriptors and signals ━━\n\n== sigpipe:");
  const size_t second = r.out.find("\n━━ Processes and memory ━━\n\n== zombie:");
  EXPECT_NE(first, std::string::npos) << r.out;
  EXPECT_NE(second, std::string::npos) << r.out;
  EXPECT_LT(first, second);
  std::map<std::string, std::string> found = tour::sections(r.out);
  EXPECT_EQ(found.size(), 2u);
  for (const StepCase& row : stepCases) {
    if (found.count(row.name) == 0) continue;
    SCOPED_TRACE(row.name);
    checkStep(row, found[row.name]);
  }
  expectNothingLeft(r.pid);
}

// A step the what-if tour lists without a row here, or a row for a step it does not
// list, fails.
TEST(WhatIfList, HasARowForEachStepAndAStepForEachRow) {
  std::set<std::string> inTour, inTests;
  for (const auto& [step, programs] : tour::listed("what-if")) inTour.insert(step);
  for (const StepCase& row : stepCases) inTests.insert(row.name);
  EXPECT_EQ(inTour, inTests);
}

// Ctrl-C sends SIGINT to the foreground process group, the tour's, in which its shells and
// their commands run. The row's step is interrupted once its output shows `when`.
struct InterruptCase {
  const char* name;
  const char* step;
  const char* when;  // what the step has shown at that moment
};

const std::vector<InterruptCase> interruptCases = {
    // timeout holds chantalk in a process group of its own, which SIGINT does not reach.
    {"DuringAHang", "unclosed", "/fd/3 -> pipe:["},
    // sortfeed is stopped and ignores SIGINT, as every command started with & does.
    {"WithTheParentStopped", "zombie", " Z sort"},
    // The orphan sleeps, adopted; cat waits for its lines.
    {"WithAnOrphanAsleep", "orphan", " Killed "},
    {"WithTheChildStopped", "stopped", " T twinproc\n"},
    // timeout holds both processes of the deadlock in a process group of its own.
    {"DuringADeadlock", "deadlock", "\nthe child is in system call "},
    {"WhileTheChildSleeps", "cow", "Private_Dirty: "},
};

class WhatIfInterrupted : public WhatIf, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(WhatIfInterrupted, LeavesNothingBehind) {
  const InterruptCase& row = GetParam();
  fs::create_directories(root() / "tmp");
  harness::Launch launch = tour::launchOf(work(), {"--what-if", row.step},
                                          (root() / "tmp").string(), HARNESS_BIN_DIR, {}, 30s);
  bool interrupted = false, ended = false;
  std::vector<std::string> left;
  launch.during = [&](harness::Session& session) {
    if (!session.waitForOutput(row.when, 20s)) return;
    interrupted = ::kill(-session.pid(), SIGINT) == 0;
    // What is left is looked for as soon as the tour has ended: a process that would end
    // by itself later, as timeout and a continued child do, is still left behind.
    ended = harness::waitUntil(
        [&] {
          auto state = harness::processState(session.pid());
          return !state || state->state == 'Z';
        },
        10s);
    harness::waitUntil([&] { return (left = tour::leftOf(root(), session.pid())).empty(); }, 200ms);
  };
  harness::Result r = harness::run(launch);
  ASSERT_TRUE(interrupted) << "the step never showed " << row.when << "\n" << r.out;
  EXPECT_TRUE(ended) << "the tour did not end at once";
  EXPECT_TRUE(r.exited(130)) << r.out;
  EXPECT_EQ(left, std::vector<std::string>{}) << "processes of the tour running after its end";
  expectNothingLeft(r.pid);
}

INSTANTIATE_TEST_SUITE_P(Tour, WhatIfInterrupted, ::testing::ValuesIn(interruptCases),
                         harness::RowName());

}  // namespace
