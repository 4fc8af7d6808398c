// twinproc: the identities and values of the three lines, the copied before-fork line, the
// decoded wait status for an exit, for signals and for a stop, and its failures.
//
// The child sleeps ten seconds. Cases that need its normal end wait for it (each case is
// a test of its own, run in parallel); the others end the child early with a signal.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using harness::Conditions;
using harness::Fault;
using harness::Launch;
using harness::Output;
using harness::Result;
using harness::Text;

// One identity line of the output.
struct Line {
  std::string kind;  // "before", "child" or "parent"
  std::string text;  // the whole line
  long child = 0, pid = 0, ppid = 0, value = 0;
  std::string address;
};

struct Parsed {
  std::vector<Line> lines;
  std::string rest;  // whatever follows the last identity line: the status report
};

// Reads the identity lines from the start of the output; anything after them is `rest`.
Parsed parse(const std::string& out) {
  static const std::regex before(
      R"(before fork, pid=(\d+), ppid=(\d+), value=(-?\d+) \((0x[0-9a-f]+)\)\n)");
  static const std::regex after(R"(after fork in the (child|parent), child=(-?\d+), pid=(\d+), )"
                                R"(ppid=(\d+), value=(-?\d+) \((0x[0-9a-f]+)\)\n)");
  Parsed parsed;
  auto at = out.cbegin();
  for (std::smatch m;;) {
    if (std::regex_search(at, out.cend(), m, before, std::regex_constants::match_continuous)) {
      parsed.lines.push_back(
          {"before", m[0], 0, std::stol(m[1]), std::stol(m[2]), std::stol(m[3]), m[4]});
    } else if (std::regex_search(at, out.cend(), m, after,
                                 std::regex_constants::match_continuous)) {
      parsed.lines.push_back(
          {m[1], m[0], std::stol(m[2]), std::stol(m[3]), std::stol(m[4]), std::stol(m[5]), m[6]});
    } else {
      break;
    }
    at = m[0].second;
  }
  parsed.rest.assign(at, out.cend());
  return parsed;
}

std::vector<std::string> kinds(const Parsed& p) {
  std::vector<std::string> found;
  for (const Line& l : p.lines) found.push_back(l.kind);
  return found;
}

const Line* find(const Parsed& p, const std::string& kind) {
  for (const Line& l : p.lines)
    if (l.kind == kind) return &l;
  return nullptr;
}

std::string exitReport(int code) {
  return " Child ended normaly .\n Return code : " + std::to_string(code) + ".\n";
}
std::string signalReport(int sig) {
  return " Child didn't end normaly.\n killed by signal : " + std::to_string(sig) + ".\n";
}

// Which identity lines a run shows, in which order.
enum class Lines {
  Buffered,     // into a file or a pipe, both processes ending by themselves: the child's
                // block (the before-fork line and its own), then the parent's
  Racing,       // on a terminal: the before-fork line, then the child's and the parent's
                // lines in either order
  ParentBlock,  // into a file or a pipe with the child killed: its buffered lines died with it
  BeforeOnly,   // no child was made
  None,         // the output went nowhere the test can read
};

// The kinds of the lines, in order, as `lines` says.
void expectKinds(const Parsed& p, Lines lines, const std::string& out) {
  const std::vector<std::string> k = kinds(p);
  switch (lines) {
    case Lines::Buffered:
      // The before-fork line went into the child with the buffer, and the child, ending
      // first, writes its block first.
      EXPECT_EQ(k, (std::vector<std::string>{"before", "child", "before", "parent"})) << out;
      if (p.lines.size() == 4) {
        EXPECT_EQ(p.lines[2].text, p.lines[0].text);
      }
      break;
    case Lines::Racing:
      // Line-buffered: each line shows as it is printed; child and parent race.
      EXPECT_THAT(k, ::testing::AnyOf(::testing::ElementsAre("before", "child", "parent"),
                                      ::testing::ElementsAre("before", "parent", "child")))
          << out;
      break;
    case Lines::ParentBlock:
      EXPECT_EQ(k, (std::vector<std::string>{"before", "parent"})) << out;
      break;
    case Lines::BeforeOnly:
      EXPECT_EQ(k, std::vector<std::string>{"before"}) << out;
      break;
    case Lines::None:
      EXPECT_EQ(k, std::vector<std::string>{}) << out;
      break;
  }
}

// What one run's lines must say about each other: one address, the three values, and
// the identities seen from both sides of the fork. Every line that `lines` names must be
// there. `childPid` is the child the test saw (0: not looked for); `parentWaited` is
// false where the parent may end before its child prints, which then has a new parent.
void expectIdentities(const Parsed& p, const Result& r, pid_t childPid, Lines lines,
                      bool parentWaited = true) {
  const bool needsParent =
      lines == Lines::Buffered || lines == Lines::Racing || lines == Lines::ParentBlock;
  const bool needsChild = lines == Lines::Buffered || lines == Lines::Racing;
  const Line* before = find(p, "before");
  const Line* child = find(p, "child");
  const Line* parent = find(p, "parent");
  ASSERT_TRUE(before) << "no before-fork line among " << ::testing::PrintToString(kinds(p));
  EXPECT_EQ(before->value, 100);
  EXPECT_EQ(before->pid, r.pid);
  EXPECT_EQ(before->ppid, ::getpid()) << "the test started it";
  if (!needsParent) return;
  ASSERT_TRUE(parent) << "no parent line among " << ::testing::PrintToString(kinds(p));
  EXPECT_EQ(parent->value, 1100);
  EXPECT_EQ(parent->address, before->address);
  EXPECT_EQ(parent->pid, before->pid);
  EXPECT_EQ(parent->ppid, before->ppid);
  if (childPid > 0) {
    EXPECT_EQ(parent->child, childPid);
  }
  if (!needsChild) return;
  ASSERT_TRUE(child) << "no child line among " << ::testing::PrintToString(kinds(p));
  EXPECT_EQ(child->value, 110);
  EXPECT_EQ(child->address, before->address) << "the child's copy lies at the same address";
  EXPECT_EQ(child->child, 0);
  EXPECT_EQ(parent->child, child->pid);
  if (parentWaited) {
    EXPECT_EQ(child->ppid, parent->pid);
  }
}

// The whole standard output of a run: `lines` filled in with the identities the test
// knows (the program, started by the test; its child; the address of the variable, as
// the first line shows it), followed by `report`.
Text expectedOutput(Lines lines, const Result& r, pid_t child, const std::string& address,
                    const std::string& report, bool parentWaited) {
  auto line = [&](const std::string& head, long childField, pid_t pid, pid_t ppid, int value) {
    return head + "child=" + std::to_string(childField) + ", pid=" + std::to_string(pid) +
           ", ppid=" + std::to_string(ppid) + ", value=" + std::to_string(value) + " (" + address +
           ")\n";
  };
  const std::string before = "before fork, pid=" + std::to_string(r.pid) +
                             ", ppid=" + std::to_string(::getpid()) + ", value=100 (" + address +
                             ")\n";
  const std::string parent = line("after fork in the parent, ", child, r.pid, ::getpid(), 1100);
  // A child whose parent has ended is adopted by the test process, which collects orphans.
  std::vector<std::string> childLines{line("after fork in the child, ", 0, child, r.pid, 110)};
  if (!parentWaited)
    childLines.push_back(line("after fork in the child, ", 0, child, ::getpid(), 110));
  std::vector<std::string> whole;
  switch (lines) {
    case Lines::Buffered:
      whole.push_back(before + childLines[0] + before + parent + report);
      break;
    case Lines::Racing:
      for (const std::string& own : childLines) {
        whole.push_back(before + own + parent + report);
        whole.push_back(before + parent + own + report);
      }
      break;
    case Lines::ParentBlock:
      whole.push_back(before + parent + report);
      break;
    case Lines::BeforeOnly:
      whole.push_back(before + report);
      break;
    case Lines::None:
      whole.push_back(report);
      break;
  }
  if (whole.size() == 1) return whole[0];
  return ::testing::AnyOfArray(whole);
}

// A run of twinproc and what it must show.
struct Row {
  const char* name = "";
  std::vector<std::string> args{};
  Conditions when{};
  int sig = 0;  // sent to the child during its sleep; 0: the child ends by itself
  Lines lines = Lines::Buffered;
  std::string report{};  // the status report after the identity lines, if any
  std::string err{};
  int status = 0;
  bool coreFile = false;  // the kernel leaves a core image in the working directory
};
// The row as a failure names it: its name and its conditions.
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name << " (" << harness::describe(row.when) << ")";
}

// Everything a run shows, against its row: the lines, their identities, the report, and
// the exact output, error and status.
void expectRun(const Row& c, const Result& r, pid_t child, bool parentWaited = true) {
  const Parsed p = parse(r.out);
  expectKinds(p, c.lines, r.out);
  harness::expectText("the status report after the identity lines", c.report, p.rest);
  if (c.lines != Lines::None) expectIdentities(p, r, child, c.lines, parentWaited);
  const std::string address = p.lines.empty() ? "" : p.lines[0].address;
  harness::expectOutcome(r, expectedOutput(c.lines, r, child, address, c.report, parentWaited),
                         c.err, c.status);
}

bool onTerminal(const Conditions& when) { return when.output == Output::Terminal; }

using Twinproc = harness::ProgramTest;

// The child ends by itself after its sleep: the exit report with code 0.
class TwinprocEnds : public harness::Table<Row> {};

TEST_P(TwinprocEnds, ReportsTheExitCodeAfterTheChildsSleep) {
  const Row& c = GetParam();
  Launch l = launch("twinproc", c.args, c.when);
  l.timeout = 25s;
  pid_t seen = 0;
  l.during = [&seen](harness::Session& s) { seen = harness::waitForChild(s.pid(), 5s); };
  const auto began = std::chrono::steady_clock::now();
  Result r = harness::run(l);
  const auto took = std::chrono::steady_clock::now() - began;

  EXPECT_GT(seen, 0);
  expectRun(c, r, seen);
  EXPECT_GE(took, 9500ms) << "the report comes when the child's ten-second sleep is over";
}

INSTANTIATE_TEST_SUITE_P(
    Processes, TwinprocEnds,
    ::testing::Values(
        Row{.name = "onTerminal",
            .when = {.output = Output::Terminal},
            .lines = Lines::Racing,
            .report = exitReport(0)},
        Row{.name = "intoFile", .when = {.output = Output::File}, .report = exitReport(0)},
        Row{.name = "intoPipeWithArguments", .args = {"-x", "10", ""}, .report = exitReport(0)}),
    harness::RowName());

// Whether the kernel writes core images into the dumping process's working directory.
bool coresInWorkingDirectory() {
  std::ifstream patternFile("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(patternFile, pattern);
  return pattern == "core";
}

// A signal ends the child during its sleep: the parent reports its number at once.
class TwinprocSignals : public harness::Table<Row> {};

TEST_P(TwinprocSignals, ReportTheSignalNumber) {
  const Row& c = GetParam();
  HARNESS_SKIP_UNLESS_POSSIBLE(c.when);
  Launch l = launch("twinproc", c.args, c.when);
  pid_t seen = 0;
  l.during = [&seen, &c](harness::Session& s) {
    seen = harness::waitForChild(s.pid(), 5s);
    ASSERT_GT(seen, 0);
    if (onTerminal(c.when)) {
      ASSERT_TRUE(s.waitForOutput("after fork in the child", 5s));
    }
    ::kill(seen, c.sig);
  };
  const auto began = std::chrono::steady_clock::now();
  Result r = harness::run(l);
  const auto took = std::chrono::steady_clock::now() - began;

  expectRun(c, r, seen);
  harness::expectQuicker(took, 8s,
                         "the parent's waitpid returns as soon as a signal ends the child, and the "
                         "report follows at once; a sleep before or in place of the wait holds it "
                         "back");

  // The core image is real where it can be seen (the sanitizer runtimes turn cores off),
  // and the number reported is the same with it or without.
  if (c.sig == SIGQUIT && coresInWorkingDirectory() && !harness::sanitized) {
    bool core = false;
    for (const auto& entry : std::filesystem::directory_iterator(work()))
      core = core || entry.path().filename().string().rfind("core", 0) == 0;
    EXPECT_EQ(core, c.coreFile) << "a core image in the working directory";
  }
}

// The wait status of a child that left a core image has bit 0x80 set besides the signal.
const Fault coreImageBit{.function = "waitpid", .coreImage = true};

INSTANTIATE_TEST_SUITE_P(
    Processes, TwinprocSignals,
    ::testing::Values(
        // On a terminal, where the child's line has shown before the signal comes.
        Row{.name = "terminate",
            .when = {.output = Output::Terminal},
            .sig = SIGTERM,
            .lines = Lines::Racing,
            .report = signalReport(SIGTERM)},
        Row{.name = "kill",
            .when = {.output = Output::Terminal},
            .sig = SIGKILL,
            .lines = Lines::Racing,
            .report = signalReport(SIGKILL)},
        Row{.name = "quitWithCoreImage",
            .when = {.output = Output::Terminal, .limits = {{RLIMIT_CORE, RLIM_INFINITY}}},
            .sig = SIGQUIT,
            .lines = Lines::Racing,
            .report = signalReport(SIGQUIT),
            .coreFile = true},
        Row{.name = "quitWithoutCoreImage",
            .when = {.output = Output::Terminal, .limits = {{RLIMIT_CORE, 0}}},
            .sig = SIGQUIT,
            .lines = Lines::Racing,
            .report = signalReport(SIGQUIT)},
        // Into a pipe: the child's lines, still in its buffer, die with it.
        Row{.name = "terminateIntoPipe",
            .sig = SIGTERM,
            .lines = Lines::ParentBlock,
            .report = signalReport(SIGTERM)},
        // The wait status itself says a core image was left, whatever the kernel wrote: the
        // number reported leaves that bit out.
        Row{.name = "terminateWithCoreImageBit",
            .when = {.fault = coreImageBit},
            .sig = SIGTERM,
            .lines = Lines::ParentBlock,
            .report = signalReport(SIGTERM)},
        Row{.name = "quitWithCoreImageBit",
            .when = {.limits = {{RLIMIT_CORE, 0}}, .fault = coreImageBit},
            .sig = SIGQUIT,
            .lines = Lines::ParentBlock,
            .report = signalReport(SIGQUIT)}),
    harness::RowName());

bool stopped(pid_t pid) {
  const std::optional<harness::ProcessState> state = harness::processState(pid);
  return state && state->state == 'T';
}

// A stop is no termination: the wait goes on, and nothing is reported until the child
// is continued and ends.
TEST_F(Twinproc, StoppedAndContinuedChildIsReportedOnlyWhenItEnds) {
  Launch l = launch("twinproc", {}, {.output = Output::Terminal});
  std::string whileStopped, afterContinued;
  pid_t seen = 0;
  l.during = [&](harness::Session& s) {
    seen = harness::waitForChild(s.pid(), 5s);
    ASSERT_GT(seen, 0);
    ASSERT_TRUE(s.waitForOutput("after fork in the parent", 5s));
    ASSERT_TRUE(s.waitForOutput("after fork in the child", 5s));
    ::kill(seen, SIGSTOP);
    ASSERT_TRUE(harness::waitUntil([&] { return stopped(seen); }, 2s)) << "the child never stopped";
    std::this_thread::sleep_for(500ms);
    whileStopped = s.outputSoFar();
    ::kill(seen, SIGCONT);
    ASSERT_TRUE(harness::waitUntil([&] { return !stopped(seen); }, 2s))
        << "the child never continued";
    std::this_thread::sleep_for(300ms);
    afterContinued = s.outputSoFar();
    ::kill(seen, SIGTERM);
  };
  Result r = harness::run(l);

  const Parsed p = parse(r.out);
  EXPECT_EQ(p.lines.size(), 3u) << r.out;
  EXPECT_EQ(p.rest, signalReport(SIGTERM)) << "the stop itself is never reported";
  EXPECT_EQ(parse(whileStopped).rest, "");
  EXPECT_EQ(parse(afterContinued).rest, "");
  expectRun({.lines = Lines::Racing, .report = signalReport(SIGTERM)}, r, seen);
}

// Into a pipe the child's lines stay in its stream's buffer until it ends: while it
// sleeps, and its parent waits, nothing has arrived; killed in its sleep, it takes its
// lines with it.
TEST_F(Twinproc, ChildWritesNothingIntoAPipeBeforeItsSleepEnds) {
  Launch l = launch("twinproc", {}, {.output = Output::Pipe});
  pid_t seen = 0;
  bool sleeping = false, waiting = false, arrived = true;
  std::string soFar = "(not looked at)";
  l.during = [&](harness::Session& s) {
    seen = harness::waitForChild(s.pid(), 5s);
    ASSERT_GT(seen, 0);
    sleeping =
        harness::waitUntil([&] { return harness::inSystemCall(seen, SYS_clock_nanosleep); }, 5s);
    waiting = harness::waitUntil([&] { return harness::inSystemCall(s.pid(), SYS_wait4); }, 5s);
    // Whatever either had written by now would reach the harness within this time.
    arrived = s.waitForOutput("fork", 500ms);
    soFar = s.outputSoFar();
    ::kill(seen, SIGTERM);
  };
  Result r = harness::run(l);

  EXPECT_GT(seen, 0);
  EXPECT_TRUE(sleeping) << "the child was never seen in its sleep";
  EXPECT_TRUE(waiting) << "the parent was never seen waiting";
  EXPECT_FALSE(arrived);
  EXPECT_EQ(soFar, "") << "standard output while the child sleeps";
  expectRun({.lines = Lines::ParentBlock, .report = signalReport(SIGTERM)}, r, seen);
}

// Failures: the report, the status, and what was printed before it.
class TwinprocFailures : public harness::Table<Row> {};

TEST_P(TwinprocFailures, AreReported) {
  const Row& c = GetParam();
  HARNESS_SKIP_UNLESS_POSSIBLE(c.when);
  Launch l = launch("twinproc", c.args, c.when);
  if (c.sig == 0) l.timeout = 25s;  // a child ends by itself after its sleep
  pid_t seen = 0;
  if (c.sig != 0) {
    // The parent gives up on its child, which the test then ends (it would sleep on). The
    // parent may be gone already, so the child is found by the line it printed.
    l.during = [&seen, &c](harness::Session& s) {
      ASSERT_TRUE(s.waitForOutput("after fork in the child", 5s));
      std::smatch m;
      const std::string so = s.outputSoFar();
      ASSERT_TRUE(std::regex_search(so, m, std::regex(R"(in the child, child=0, pid=(\d+))")));
      seen = static_cast<pid_t>(std::stol(m[1]));
      ::kill(seen, c.sig);
    };
  }
  Result r = harness::run(l);

  expectRun(c, r, seen, c.when.fault == std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Processes, TwinprocFailures,
    ::testing::Values(
        Row{.name = "fork",
            .when = {.limits = {{RLIMIT_NPROC, 1}}, .unprivileged = true},
            .lines = Lines::BeforeOnly,
            .err = harness::perrorLine("fork", EAGAIN),
            .status = 1},
        Row{.name = "waitpid",
            .when = {.output = Output::Terminal,
                     .fault = Fault{.function = "waitpid", .error = EINTR, .process = "parent"}},
            .sig = SIGKILL,
            .lines = Lines::Racing,
            .err = harness::perrorLine("waitpid", EINTR),
            .status = 1},
        // Both processes find their output lost, the child first, when its sleep is over.
        Row{.name = "outputOnFullDevice",
            .when = {.output = Output::DevFull},
            .lines = Lines::None,
            .err = harness::perrorLine("write error", ENOSPC) +
                   harness::perrorLine("write error", ENOSPC),
            .status = 1},
        Row{.name = "outputClosed",
            .when = {.output = Output::Closed},
            .lines = Lines::None,
            .err = harness::perrorLine("write error", EBADF) +
                   harness::perrorLine("write error", EBADF),
            .status = 1}),
    harness::RowName());

}  // namespace
