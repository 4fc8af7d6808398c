// chantalk and pairtalk run the same exchange, one over two pipes and one over a socket
// pair, so every case here runs against both programs.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "channel.h"
#include "harness.h"
#include "reports.h"

namespace {

using namespace std::chrono_literals;
using harness::Conditions;
using harness::Fault;
using harness::Output;
using harness::Result;
using harness::Text;
using reports::line;

const std::string fromChild = std::string(childFirst) + std::string(childSecond);
const std::string fromParent = std::string(parentFirst) + std::string(parentSecond);

// One side's reports of the other side's two messages.
struct Block {
  std::string_view side;
  std::string_view first, second;
};
const Block parentGets{"parent", childFirst, childSecond};
const Block childGets{"child", parentFirst, parentSecond};

// Every output that the blocks can make, one block after the other. With the pause each
// message is a chunk of its own; without it the second message may already be waiting
// when the first is read, and the two then make one report.
Text outputOf(const std::vector<Block>& blocks, bool paused) {
  std::vector<std::string> outputs{""};
  for (const Block& b : blocks) {
    std::vector<std::string> longer;
    for (const std::string& before : outputs) {
      longer.push_back(before + line(b.side, b.first) + line(b.side, b.second));
      if (!paused)
        longer.push_back(before + line(b.side, std::string(b.first) + std::string(b.second)));
    }
    outputs = longer;
  }
  if (outputs.size() == 1) return outputs.front();
  return ::testing::AnyOfArray(outputs);
}

// Names the rows of a table over the two programs alone.
struct ProgramName {
  std::string operator()(const ::testing::TestParamInfo<std::string>& row) const {
    return row.param;
  }
};

// The runs that complete: each side's reports hold exactly the other side's messages.
struct ExchangeCase {
  const char* name = "";
  std::vector<std::string> args{};
  Conditions when{};
  bool paused = false;
};
// The row as a failure names it: its name and its conditions.
void PrintTo(const ExchangeCase& row, std::ostream* os) {
  *os << row.name << " (" << harness::describe(row.when) << ")";
}

class ExchangeRuns : public harness::Table<std::tuple<std::string, ExchangeCase>> {};

TEST_P(ExchangeRuns, EachSideReportsTheOthersMessagesInOrder) {
  const auto& [name, c] = GetParam();
  const auto began = std::chrono::steady_clock::now();
  Result r = run(name, c.args, c.when);
  const auto took = std::chrono::steady_clock::now() - began;

  // On a terminal each report shows when it arrives, and the parent reads to its end
  // before it answers; into a pipe or a file each process's block arrives when it ends,
  // and the child ends first.
  const bool terminal = c.when.output == Output::Terminal;
  const Text out = terminal ? outputOf({parentGets, childGets}, c.paused)
                            : outputOf({childGets, parentGets}, c.paused);
  harness::expectOutcome(r, out, "", 0);

  std::vector<reports::Report> all = reports::parse(r.out);
  harness::expectText("what the parent's reports hold, joined", fromChild,
                      reports::joined(all, "parent"));
  harness::expectText("what the child's reports hold, joined", fromParent,
                      reports::joined(all, "child"));

  const std::string first = terminal ? "parent" : "child";
  ASSERT_FALSE(all.empty());
  size_t switches = 0;
  for (size_t i = 1; i < all.size(); i++) switches += all[i].side != all[i - 1].side;
  EXPECT_EQ(all.front().side, first);
  EXPECT_EQ(switches, 1u) << "the reports of one side must stand together";

  // Without pause neither side sleeps: a run takes a few milliseconds, eight side by side
  // included. (A sanitizer's build is slower, and is not timed.)
  if (!c.paused && !harness::sanitized) {
    harness::expectQuicker(took, 500ms, "without pause no process sleeps between its messages");
  }
  if (c.paused) {
    EXPECT_EQ(reports::texts(all, "parent"),
              (std::vector<std::string>{std::string(childFirst), std::string(childSecond)}));
    EXPECT_EQ(reports::texts(all, "child"),
              (std::vector<std::string>{std::string(parentFirst), std::string(parentSecond)}));
    EXPECT_GE(took, 1900ms) << "each side sleeps a second between its messages";
  }
}

const std::vector<ExchangeCase> exchanges = {
    {.name = "noArgumentsIntoPipe"},
    {.name = "noArgumentsOnTerminal", .when = {.output = Output::Terminal}},
    {.name = "otherArgumentsIntoFile", .args = {"Pause", "x"}, .when = {.output = Output::File}},
    {.name = "pauseIntoPipe", .args = {"pause"}, .paused = true},
    {.name = "pauseOnTerminal",
     .args = {"pause"},
     .when = {.output = Output::Terminal},
     .paused = true},
    {.name = "pauseAmongOthers", .args = {"a", "pause", "b"}, .paused = true},
};

INSTANTIATE_TEST_SUITE_P(Channels, ExchangeRuns,
                         ::testing::Combine(harness::programs("chantalk", "pairtalk"),
                                            ::testing::ValuesIn(exchanges)),
                         harness::ProgramRowName());

// Failures, each through a real condition where one exists.
struct FailureCase {
  const char* name = "";
  std::vector<std::string> args{};
  Conditions when{};
  Text out = "";
  Text err = "";
  int status = 0;
  std::string parentGot{}, childGot{};  // joined reports of each side
};
// The row as a failure names it: its name and its conditions.
void PrintTo(const FailureCase& row, std::ostream* os) {
  *os << row.name << " (" << harness::describe(row.when) << ")";
}

class ExchangeFailures : public harness::Table<std::tuple<std::string, FailureCase>> {};

TEST_P(ExchangeFailures, AreReportedWithTheirLabel) {
  const auto& [name, c] = GetParam();
  HARNESS_SKIP_UNLESS_POSSIBLE(c.when);
  // A side that stops early leaves the other writing to a channel nobody reads; with
  // SIGPIPE ignored that write just fails, and the run's outcome does not hang on timing.
  Conditions when = c.when;
  when.ignoreSigpipe = true;
  Result r = run(name, c.args, when);
  harness::expectOutcome(r, c.out, c.err, c.status);
  std::vector<reports::Report> all = reports::parse(r.out);
  harness::expectText("what the parent's reports hold, joined", c.parentGot,
                      reports::joined(all, "parent"));
  harness::expectText("what the child's reports hold, joined", c.childGot,
                      reports::joined(all, "child"));
}

const std::string readEIO = harness::perrorLine("read", EIO);

const std::vector<FailureCase> failures = {
    // Descriptors 0, 1 and 2 and the one the loader needs for a moment leave no room
    // for a channel under a limit of four.
    {.name = "firstChannel",
     .when = {.limits = {{RLIMIT_NOFILE, 4}}},
     .err = harness::perrorLine("pipe", EMFILE),
     .status = 1},
    {.name = "fork",
     .when = {.limits = {{RLIMIT_NPROC, 1}}, .unprivileged = true},
     .err = harness::perrorLine("fork", EAGAIN),
     .status = 1},
    // The parent stops before it answers; the child sees end of stream with no data. A
    // socket closed with the child's messages still unread in it resets the connection
    // instead, and the child reports that.
    {.name = "parentRead",
     .when = {.fault = Fault{.function = "read", .error = EIO, .process = "parent"}},
     .err = ::testing::AnyOf(readEIO, readEIO + harness::perrorLine("read", ECONNRESET)),
     .status = 1},
    // The parent has reported the child's first message when its next read fails: the
    // report still in its output buffer comes out as it ends.
    {.name = "parentReadAfterFirstMessage",
     .args = {"pause"},
     .when = {.fault = Fault{.function = "read", .call = 2, .error = EIO, .process = "parent"}},
     .out = line("parent", childFirst),
     .err = readEIO,
     .status = 1,
     .parentGot = std::string(childFirst)},
    // The child's failure reaches the parent only through the wait status.
    {.name = "childRead",
     .when = {.fault = Fault{.function = "read", .error = EIO, .process = "child"}},
     .out = outputOf({parentGets}, false),
     .err = readEIO,
     .status = 1,
     .parentGot = fromChild},
    // The same after the child has reported the parent's first message, which still
    // comes out, before the parent's block.
    {.name = "childReadAfterFirstMessage",
     .args = {"pause"},
     .when = {.fault = Fault{.function = "read", .call = 2, .error = EIO, .process = "child"}},
     .out = line("child", parentFirst) + line("parent", childFirst) + line("parent", childSecond),
     .err = readEIO,
     .status = 1,
     .parentGot = fromChild,
     .childGot = std::string(parentFirst)},
    // The parent does not wait, so its block may come before the child's or after it.
    {.name = "waitpid",
     .when = {.fault = Fault{.function = "waitpid", .error = EINTR, .process = "parent"}},
     .out = ::testing::AnyOf(outputOf({childGets, parentGets}, false),
                             outputOf({parentGets, childGets}, false)),
     .err = harness::perrorLine("waitpid", EINTR),
     .status = 1,
     .parentGot = fromChild,
     .childGot = fromParent},
    // Both processes find their output lost; the child ends first.
    {.name = "outputOnFullDevice",
     .when = {.output = Output::DevFull},
     .err = harness::perrorLine("write error", ENOSPC) + harness::perrorLine("write error", ENOSPC),
     .status = 1},
    {.name = "outputClosed",
     .when = {.output = Output::Closed},
     .err = harness::perrorLine("write error", EBADF) + harness::perrorLine("write error", EBADF),
     .status = 1},
};

INSTANTIATE_TEST_SUITE_P(Channels, ExchangeFailures,
                         ::testing::Combine(harness::programs("chantalk", "pairtalk"),
                                            ::testing::ValuesIn(failures)),
                         harness::ProgramRowName());

// Under a limit of five descriptors the first pipe fits and the second does not.
const FailureCase secondPipe = {.name = "secondPipe",
                                .when = {.limits = {{RLIMIT_NOFILE, 5}}},
                                .err = harness::perrorLine("pipe", EMFILE),
                                .status = 1};
// No limit makes the first pipe fail and the second succeed: injected. A program that does
// not check the first goes on with a pipe it does not have.
const FailureCase firstPipeOnly = {.name = "firstPipeOnlyFailsAndIsChecked",
                                   .when = {.fault = Fault{.function = "pipe", .error = EMFILE}},
                                   .err = harness::perrorLine("pipe", EMFILE),
                                   .status = 1};

INSTANTIATE_TEST_SUITE_P(Chantalk, ExchangeFailures,
                         ::testing::Combine(harness::programs("chantalk"),
                                            ::testing::Values(secondPipe, firstPipeOnly)),
                         harness::ProgramRowName());

class Exchange : public harness::Table<std::string> {};

// A child ended by a signal makes the parent end with status 1, with no message of its
// own. On a terminal the parent's report shows as soon as it has read the child's first
// message; the child is killed then, in its one-second pause, before its second.
TEST_P(Exchange, ChildKilledBySignalFailsTheParent) {
  harness::Launch launch =
      this->launch(GetParam(), {"pause"}, {.output = Output::Terminal, .ignoreSigpipe = true});
  bool killedInPause = false;
  launch.during = [&](harness::Session& s) {
    ASSERT_TRUE(s.waitForOutput(line("parent", childFirst), 5s)) << "no first report";
    const pid_t child = harness::waitForChild(s.pid(), 2s);
    ASSERT_GT(child, 0);
    killedInPause = harness::waitUntil(
        [&] {
          return harness::inSystemCall(child, SYS_clock_nanosleep) ||
                 harness::inSystemCall(child, SYS_nanosleep);
        },
        2s);
    ::kill(child, SIGKILL);
  };
  Result r = harness::run(launch);
  EXPECT_TRUE(killedInPause) << "the child was not seen sleeping between its messages";
  harness::expectOutcome(r, line("parent", childFirst), "", 1);
  std::vector<reports::Report> all = reports::parse(r.out);
  EXPECT_EQ(reports::joined(all, "child"), "");
  EXPECT_EQ(reports::joined(all, "parent"), childFirst) << "exactly the first message arrived";
}

INSTANTIATE_TEST_SUITE_P(Channels, Exchange, harness::programs("chantalk", "pairtalk"),
                         ProgramName());

}  // namespace
