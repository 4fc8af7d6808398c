// chantalk and pairtalk run the same exchange, one over two pipes and one over a socket
// pair, so every case here runs against both programs.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "channel.h"
#include "harness.h"

namespace {

using namespace std::chrono_literals;
using harness::Fault;
using harness::Output;
using harness::Result;
using harness::Launch;

struct Report {
  std::string side;  // "parent" or "child"
  std::string text;  // what stood between the brackets
};

// Splits the output into reports; fails the test if anything else is in it.
std::vector<Report> reports(const std::string& out) {
  static const std::regex one(R"((parent|child) received \[([^\]]*)\]\n)");
  std::vector<Report> found;
  size_t consumed = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), one), end; it != end; ++it) {
    EXPECT_EQ(static_cast<size_t>(it->position()), consumed) << "stray output in " << ::testing::PrintToString(out);
    found.push_back({(*it)[1], (*it)[2]});
    consumed = static_cast<size_t>(it->position() + it->length());
  }
  EXPECT_EQ(consumed, out.size()) << "stray output in " << ::testing::PrintToString(out);
  return found;
}

std::string joined(const std::vector<Report>& all, const std::string& side) {
  std::string text;
  for (const Report& r : all) if (r.side == side) text += r.text;
  return text;
}

std::vector<std::string> texts(const std::vector<Report>& all, const std::string& side) {
  std::vector<std::string> found;
  for (const Report& r : all) if (r.side == side) found.push_back(r.text);
  return found;
}

const std::string fromChild = std::string(childFirst) + std::string(childSecond);
const std::string fromParent = std::string(parentFirst) + std::string(parentSecond);

class Exchange : public harness::ProgramTest, public ::testing::WithParamInterface<const char*> {
 protected:
  Launch exchange(std::vector<std::string> args = {}) const { return start(GetParam(), std::move(args)); }
};

// The runs that complete: each side's reports hold exactly the other side's messages.
struct ExchangeCase {
  const char* name;
  std::vector<std::string> args;
  Output output;
  bool paused;
};

class ExchangeRuns : public harness::ProgramTest,
                     public ::testing::WithParamInterface<std::tuple<const char*, ExchangeCase>> {};

TEST_P(ExchangeRuns, EachSideReportsTheOthersMessagesInOrder) {
  const auto& [name, c] = GetParam();
  Launch launch = start(name, c.args);
  launch.output = c.output;
  const auto began = std::chrono::steady_clock::now();
  Result r = harness::run(launch);
  const auto took = std::chrono::steady_clock::now() - began;

  std::vector<Report> all = reports(r.out);
  EXPECT_EQ(joined(all, "parent"), fromChild);
  EXPECT_EQ(joined(all, "child"), fromParent);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited(0)) << r.describe();

  // On a terminal each report shows when it arrives, and the parent reads to its end
  // before it answers; into a pipe each process's block arrives when it ends, and the
  // child ends first.
  const std::string first = c.output == Output::Terminal ? "parent" : "child";
  ASSERT_FALSE(all.empty());
  size_t switches = 0;
  for (size_t i = 1; i < all.size(); i++) switches += all[i].side != all[i - 1].side;
  EXPECT_EQ(all.front().side, first);
  EXPECT_EQ(switches, 1u) << "the reports of one side must stand together";

  if (c.paused) {
    EXPECT_EQ(texts(all, "parent"), (std::vector<std::string>{std::string(childFirst), std::string(childSecond)}));
    EXPECT_EQ(texts(all, "child"), (std::vector<std::string>{std::string(parentFirst), std::string(parentSecond)}));
    EXPECT_GE(took, 1900ms) << "each side sleeps a second between its messages";
  }
}

INSTANTIATE_TEST_SUITE_P(Channels, ExchangeRuns, ::testing::Combine(
  ::testing::Values("chantalk", "pairtalk"),
  ::testing::Values(
    ExchangeCase{"noArgumentsIntoPipe", {}, Output::Pipe, false},
    ExchangeCase{"noArgumentsOnTerminal", {}, Output::Terminal, false},
    ExchangeCase{"otherArgumentsIntoFile", {"Pause", "x"}, Output::File, false},
    ExchangeCase{"pauseIntoPipe", {"pause"}, Output::Pipe, true},
    ExchangeCase{"pauseOnTerminal", {"pause"}, Output::Terminal, true},
    ExchangeCase{"pauseAmongOthers", {"a", "pause", "b"}, Output::Pipe, true})),
  harness::ProgramRowName());

// Failures, each through a real condition where one exists.
struct FailureCase {
  const char* name;
  std::vector<harness::Limit> limits;
  bool unprivileged;
  std::optional<Fault> fault;
  Output output;
  std::string err;
  int status;
  std::string parentGot, childGot;  // joined reports of each side
  std::string orErr = "";           // another standard error that timing may give
};

class ExchangeFailures : public harness::ProgramTest,
                         public ::testing::WithParamInterface<std::tuple<const char*, FailureCase>> {};

TEST_P(ExchangeFailures, AreReportedWithTheirLabel) {
  const auto& [name, c] = GetParam();
  Launch launch = start(name);
  launch.limits = c.limits;
  launch.unprivileged = c.unprivileged;
  launch.fault = c.fault;
  launch.output = c.output;
  // A side that stops early leaves the other writing to a channel nobody reads; with
  // SIGPIPE ignored that write just fails, and the run's outcome does not hang on timing.
  launch.ignoreSigpipe = true;
  Result r = harness::run(launch);
  if (c.orErr.empty() || r.err != c.orErr) {
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(r.exited(c.status)) << r.describe();
  std::vector<Report> all = reports(r.out);
  EXPECT_EQ(joined(all, "parent"), c.parentGot);
  EXPECT_EQ(joined(all, "child"), c.childGot);
}

const std::string tooMany = harness::describeErrno(EMFILE);

INSTANTIATE_TEST_SUITE_P(Channels, ExchangeFailures, ::testing::Combine(
  ::testing::Values("chantalk", "pairtalk"),
  ::testing::Values(
    // Descriptors 0, 1 and 2 and the one the loader needs for a moment leave no room
    // for a channel under a limit of four.
    FailureCase{"firstChannel", {{RLIMIT_NOFILE, 4}}, false, {}, Output::Pipe,
                harness::perrorLine("pipe", EMFILE), 1, "", ""},
    FailureCase{"fork", {{RLIMIT_NPROC, 1}}, true, {}, Output::Pipe,
                harness::perrorLine("fork", EAGAIN), 1, "", ""},
    // The parent stops before it answers; the child sees end of stream with no data. A
    // socket closed with the child's messages still unread in it resets the connection
    // instead, and the child reports that.
    FailureCase{"parentRead", {}, false, Fault{"read", 1, EIO, "parent"}, Output::Pipe,
                harness::perrorLine("read", EIO), 1, "", "",
                harness::perrorLine("read", EIO) + harness::perrorLine("read", ECONNRESET)},
    // The child's failure reaches the parent only through the wait status.
    FailureCase{"childRead", {}, false, Fault{"read", 1, EIO, "child"}, Output::Pipe,
                harness::perrorLine("read", EIO), 1, fromChild, ""},
    FailureCase{"waitpid", {}, false, Fault{"waitpid", 1, EINTR, "parent"}, Output::Pipe,
                harness::perrorLine("waitpid", EINTR), 1, fromChild, fromParent},
    // Both processes find their output lost; the child ends first.
    FailureCase{"outputOnFullDevice", {}, false, {}, Output::DevFull,
                harness::perrorLine("write error", ENOSPC) + harness::perrorLine("write error", ENOSPC), 1, "", ""},
    FailureCase{"outputClosed", {}, false, {}, Output::Closed,
                harness::perrorLine("write error", EBADF) + harness::perrorLine("write error", EBADF), 1, "", ""})),
  harness::ProgramRowName());

// Under a limit of five descriptors the first pipe fits and the second does not.
INSTANTIATE_TEST_SUITE_P(Chantalk, ExchangeFailures, ::testing::Values(std::make_tuple("chantalk",
  FailureCase{"secondPipe", {{RLIMIT_NOFILE, 5}}, false, {}, Output::Pipe, harness::perrorLine("pipe", EMFILE), 1, "", ""})),
  harness::ProgramRowName());

// A child ended by a signal makes the parent end with status 1, with no message of its own.
TEST_P(Exchange, ChildKilledBySignalFailsTheParent) {
  Launch launch = exchange({"pause"});
  launch.ignoreSigpipe = true;
  launch.during = [](harness::Session& s) {
    pid_t child = harness::waitForChild(s.pid(), 2s);
    ASSERT_GT(child, 0);
    ::kill(child, SIGKILL);  // during its one-second pause, after its first message
  };
  Result r = harness::run(launch);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited(1)) << r.describe();
  std::vector<Report> all = reports(r.out);
  EXPECT_EQ(joined(all, "child"), "");
  EXPECT_EQ(std::string(childFirst).find(joined(all, "parent")), 0u) << "at most the first message arrived";
}

INSTANTIATE_TEST_SUITE_P(Channels, Exchange, ::testing::Values("chantalk", "pairtalk"));

}  // namespace
