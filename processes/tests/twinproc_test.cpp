// twinproc: the identities and values of the three lines, the copied before-fork line, the
// decoded wait status for an exit, for signals and for a stop, and its failures.
//
// The child sleeps ten seconds. Cases that need its normal end wait for it (each case is
// a test of its own, run in parallel); the others end the child early with a signal.
#include <signal.h>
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
using harness::Fault;
using harness::Launch;
using harness::Output;
using harness::Result;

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
  static const std::regex before(R"(before fork, pid=(\d+), ppid=(\d+), value=(-?\d+) \((0x[0-9a-f]+)\)\n)");
  static const std::regex after(
      R"(after fork in the (child|parent), child=(-?\d+), pid=(\d+), ppid=(\d+), value=(-?\d+) \((0x[0-9a-f]+)\)\n)");
  Parsed parsed;
  auto at = out.cbegin();
  for (std::smatch m;;) {
    if (std::regex_search(at, out.cend(), m, before, std::regex_constants::match_continuous)) {
      parsed.lines.push_back({"before", m[0], 0, std::stol(m[1]), std::stol(m[2]), std::stol(m[3]), m[4]});
    } else if (std::regex_search(at, out.cend(), m, after, std::regex_constants::match_continuous)) {
      parsed.lines.push_back({m[1], m[0], std::stol(m[2]), std::stol(m[3]), std::stol(m[4]), std::stol(m[5]), m[6]});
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
  for (const Line& l : p.lines) if (l.kind == kind) return &l;
  return nullptr;
}

std::string exitReport(int code) { return " Child ended normaly .\n Return code : " + std::to_string(code) + ".\n"; }
std::string signalReport(int sig) {
  return " Child didn't end normaly.\n killed by signal : " + std::to_string(sig) + ".\n";
}

// What one run's lines must say about each other: one address, the three values, and
// the identities seen from both sides of the fork. `childPid` is the child the test saw
// (0: not looked for); `parentWaited` is false where the parent may end before its child
// prints, which then has a new parent.
void expectIdentities(const Parsed& p, const Result& r, pid_t childPid, bool parentWaited = true) {
  const Line* before = find(p, "before");
  const Line* child = find(p, "child");
  const Line* parent = find(p, "parent");
  ASSERT_TRUE(before) << ::testing::PrintToString(kinds(p));
  EXPECT_EQ(before->value, 100);
  EXPECT_EQ(before->pid, r.pid);
  EXPECT_EQ(before->ppid, ::getpid()) << "the test started it";
  if (parent == nullptr) return;
  EXPECT_EQ(parent->value, 1100);
  EXPECT_EQ(parent->address, before->address);
  EXPECT_EQ(parent->pid, before->pid);
  EXPECT_EQ(parent->ppid, before->ppid);
  if (childPid > 0) {
    EXPECT_EQ(parent->child, childPid);
  }
  if (child == nullptr) return;
  EXPECT_EQ(child->value, 110);
  EXPECT_EQ(child->address, before->address) << "the child's copy lies at the same address";
  EXPECT_EQ(child->child, 0);
  EXPECT_EQ(parent->child, child->pid);
  if (parentWaited) {
    EXPECT_EQ(child->ppid, parent->pid);
  }
}

char stateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

bool waitForState(pid_t pid, bool stopped, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while ((stateOf(pid) == 'T') != stopped) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

using Twinproc = harness::ProgramTest;

// The child ends by itself after its sleep: the exit report with code 0.
struct EndCase {
  const char* name;
  Output output;
  std::vector<std::string> args;
};

class TwinprocEnds : public Twinproc, public ::testing::WithParamInterface<EndCase> {};

TEST_P(TwinprocEnds, ReportsTheExitCodeAfterTheChildsSleep) {
  const EndCase& c = GetParam();
  Launch launch = start("twinproc", c.args);
  launch.output = c.output;
  launch.timeout = 25s;
  pid_t seen = 0;
  launch.during = [&seen](harness::Session& s) { seen = harness::waitForChild(s.pid(), 5s); };
  const auto began = std::chrono::steady_clock::now();
  Result r = harness::run(launch);
  const auto took = std::chrono::steady_clock::now() - began;

  const Parsed p = parse(r.out);
  if (c.output == Output::Terminal) {
    // Line-buffered: each line shows as it is printed; child and parent race.
    const std::vector<std::string> k = kinds(p);
    ASSERT_EQ(k.size(), 3u) << r.out;
    EXPECT_EQ(k[0], "before");
    EXPECT_TRUE((k[1] == "child" && k[2] == "parent") || (k[1] == "parent" && k[2] == "child")) << r.out;
  } else {
    // Fully buffered: the before-fork line went into the child with the buffer, and the
    // child, ending first, writes its block first.
    EXPECT_EQ(kinds(p), (std::vector<std::string>{"before", "child", "before", "parent"})) << r.out;
    if (p.lines.size() == 4) {
      EXPECT_EQ(p.lines[2].text, p.lines[0].text);
    }
  }
  EXPECT_EQ(p.rest, exitReport(0));
  expectIdentities(p, r, seen);
  EXPECT_GT(seen, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited(0)) << r.describe();
  EXPECT_GE(took, 9500ms) << "the report comes when the child's ten-second sleep is over";
}

INSTANTIATE_TEST_SUITE_P(Processes, TwinprocEnds, ::testing::Values(
  EndCase{"onTerminal", Output::Terminal, {}},
  EndCase{"intoFile", Output::File, {}},
  EndCase{"intoPipeWithArguments", Output::Pipe, {"-x", "10", ""}}),
  harness::RowName());

// A signal ends the child during its sleep: the parent reports its number at once.
struct SignalCase {
  const char* name;
  int sig;
  Output output;
  std::vector<harness::Limit> limits;  // RLIMIT_CORE: whether SIGQUIT leaves a core image
  bool coreImage = false;
};

// Whether the kernel writes core images into the dumping process's working directory.
bool coresInWorkingDirectory() {
  std::ifstream patternFile("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(patternFile, pattern);
  return pattern == "core";
}

class TwinprocSignals : public Twinproc, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(TwinprocSignals, ReportTheSignalNumber) {
  const SignalCase& c = GetParam();
  Launch launch = start("twinproc");
  launch.output = c.output;
  launch.limits = c.limits;
  pid_t seen = 0;
  launch.during = [&seen, &c](harness::Session& s) {
    seen = harness::waitForChild(s.pid(), 5s);
    ASSERT_GT(seen, 0);
    if (c.output == Output::Terminal) {
      ASSERT_TRUE(s.waitForOutput("after fork in the child", 5s));
    }
    ::kill(seen, c.sig);
  };
  const auto began = std::chrono::steady_clock::now();
  Result r = harness::run(launch);
  const auto took = std::chrono::steady_clock::now() - began;

  const Parsed p = parse(r.out);
  if (c.output == Output::Terminal) {
    EXPECT_EQ(p.lines.size(), 3u) << r.out;
  } else {
    // The child's buffered lines died with it: only the parent's block is written.
    EXPECT_EQ(kinds(p), (std::vector<std::string>{"before", "parent"})) << r.out;
  }
  EXPECT_EQ(p.rest, signalReport(c.sig));
  expectIdentities(p, r, seen);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited(0)) << r.describe();
  EXPECT_LT(took, 8s) << "the report comes as soon as the child is ended";

  // The core image is real where it can be seen (the sanitizer runtimes turn cores off),
  // and the number reported is the same with it or without.
  if (c.sig == SIGQUIT && coresInWorkingDirectory() && !harness::sanitized) {
    bool core = false;
    for (const auto& entry : std::filesystem::directory_iterator(work()))
      core = core || entry.path().filename().string().rfind("core", 0) == 0;
    EXPECT_EQ(core, c.coreImage) << "a core image in the working directory";
  }
}

INSTANTIATE_TEST_SUITE_P(Processes, TwinprocSignals, ::testing::Values(
  SignalCase{"terminate", SIGTERM, Output::Terminal, {}},
  SignalCase{"kill", SIGKILL, Output::Terminal, {}},
  SignalCase{"quitWithCoreImage", SIGQUIT, Output::Terminal, {{RLIMIT_CORE, RLIM_INFINITY}}, true},
  SignalCase{"quitWithoutCoreImage", SIGQUIT, Output::Terminal, {{RLIMIT_CORE, 0}}},
  SignalCase{"terminateIntoPipe", SIGTERM, Output::Pipe, {}}),
  harness::RowName());

// A stop is no termination: the wait goes on, and nothing is reported until the child
// is continued and ends.
TEST_F(Twinproc, StoppedAndContinuedChildIsReportedOnlyWhenItEnds) {
  Launch launch = start("twinproc");
  launch.output = Output::Terminal;
  std::string whileStopped, afterContinued;
  pid_t seen = 0;
  launch.during = [&](harness::Session& s) {
    seen = harness::waitForChild(s.pid(), 5s);
    ASSERT_GT(seen, 0);
    ASSERT_TRUE(s.waitForOutput("after fork in the parent", 5s));
    ASSERT_TRUE(s.waitForOutput("after fork in the child", 5s));
    ::kill(seen, SIGSTOP);
    ASSERT_TRUE(waitForState(seen, true, 2s)) << "the child never stopped";
    std::this_thread::sleep_for(500ms);
    whileStopped = s.outputSoFar();
    ::kill(seen, SIGCONT);
    ASSERT_TRUE(waitForState(seen, false, 2s)) << "the child never continued";
    std::this_thread::sleep_for(300ms);
    afterContinued = s.outputSoFar();
    ::kill(seen, SIGTERM);
  };
  Result r = harness::run(launch);

  const Parsed p = parse(r.out);
  EXPECT_EQ(p.lines.size(), 3u) << r.out;
  EXPECT_EQ(p.rest, signalReport(SIGTERM)) << "the stop itself is never reported";
  EXPECT_EQ(parse(whileStopped).rest, "");
  EXPECT_EQ(parse(afterContinued).rest, "");
  expectIdentities(p, r, seen);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited(0)) << r.describe();
}

// Failures: the report, the status, and what was printed before it.
struct FailureCase {
  const char* name;
  Output output;
  std::vector<harness::Limit> limits;
  bool unprivileged;
  std::optional<Fault> fault;
  std::vector<std::string> lines;  // kinds of the identity lines, in order ("either" pairs race)
  std::string err;
  bool waitsForChild;  // the child ends by itself after its sleep
};

class TwinprocFailures : public Twinproc, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TwinprocFailures, AreReported) {
  const FailureCase& c = GetParam();
  Launch launch = start("twinproc");
  launch.output = c.output;
  launch.limits = c.limits;
  launch.unprivileged = c.unprivileged;
  launch.fault = c.fault;
  if (c.waitsForChild) launch.timeout = 25s;
  if (c.output == Output::Terminal) {
    // The parent gives up on its child, which the test then ends (it would sleep on).
    launch.during = [](harness::Session& s) {
      ASSERT_TRUE(s.waitForOutput("after fork in the child", 5s));
      std::smatch m;
      const std::string so = s.outputSoFar();
      ASSERT_TRUE(std::regex_search(so, m, std::regex(R"(in the child, child=0, pid=(\d+))")));
      ::kill(static_cast<pid_t>(std::stol(m[1])), SIGKILL);
    };
  }
  Result r = harness::run(launch);

  const Parsed p = parse(r.out);
  std::vector<std::string> k = kinds(p);
  if (c.output == Output::Terminal && k.size() == 3 && k[1] == "parent") std::swap(k[1], k[2]);
  EXPECT_EQ(k, c.lines) << r.out;
  EXPECT_EQ(p.rest, "") << "no status report";
  if (!p.lines.empty()) expectIdentities(p, r, 0, c.fault == std::nullopt);
  EXPECT_EQ(r.err, c.err);
  EXPECT_TRUE(r.exited(1)) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Processes, TwinprocFailures, ::testing::Values(
  FailureCase{"fork", Output::Pipe, {{RLIMIT_NPROC, 1}}, true, {}, {"before"}, harness::perrorLine("fork", EAGAIN), false},
  FailureCase{"waitpid", Output::Terminal, {}, false, Fault{"waitpid", 1, EINTR, "parent"},
              {"before", "child", "parent"}, harness::perrorLine("waitpid", EINTR), false},
  // Both processes find their output lost, the child first, when its sleep is over.
  FailureCase{"outputOnFullDevice", Output::DevFull, {}, false, {}, {},
              harness::perrorLine("write error", ENOSPC) + harness::perrorLine("write error", ENOSPC), true},
  FailureCase{"outputClosed", Output::Closed, {}, false, {}, {},
              harness::perrorLine("write error", EBADF) + harness::perrorLine("write error", EBADF), true}),
  harness::RowName());

}  // namespace
