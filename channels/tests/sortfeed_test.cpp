// sortfeed against the real sort, against a fake sort that records how it was started,
// and through each of its failures.
#include <cerrno>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::Fault;
using harness::Input;
using harness::Output;
using harness::Result;
using harness::Launch;

// The texts between the brackets of the parent's reports; fails on anything else.
std::vector<std::string> reported(const std::string& out) {
  static const std::regex one(R"(parent received \[([^\]]*)\]\n)");
  std::vector<std::string> found;
  size_t consumed = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), one), end; it != end; ++it) {
    EXPECT_EQ(static_cast<size_t>(it->position()), consumed) << "stray output";
    found.push_back((*it)[1]);
    consumed = static_cast<size_t>(it->position() + it->length());
  }
  EXPECT_EQ(consumed, out.size()) << "stray output in " << ::testing::PrintToString(out);
  return found;
}

std::string joined(const std::vector<std::string>& chunks) {
  std::string all;
  for (const std::string& c : chunks) all += c;
  return all;
}

using Sortfeed = harness::ProgramTest;

struct SortCase {
  const char* name;
  std::string input;
  size_t minReports;
};

class SortfeedSorts : public Sortfeed, public ::testing::WithParamInterface<SortCase> {};

TEST_P(SortfeedSorts, ReportsJoinedAreWhatSortPrints) {
  const SortCase& c = GetParam();
  writeFile("input", c.input);
  Result r = harness::run(start("sortfeed", {"input"}));
  std::vector<std::string> chunks = reported(r.out);
  const std::string expected = harness::systemSort(c.input);
  EXPECT_EQ(joined(chunks), expected);
  if (expected.empty()) {
    EXPECT_EQ(r.out, "") << "no data, no report";
  }
  EXPECT_GE(chunks.size(), c.minReports);
  for (const std::string& chunk : chunks) EXPECT_LE(chunk.size(), 255u);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited(0)) << r.describe();
}

std::string manyLines() {
  std::string text;
  for (int i = 0; i < 60; i++) text += "line " + std::to_string((i * 37) % 60) + " of the file\n";
  return text;
}

INSTANTIATE_TEST_SUITE_P(Channels, SortfeedSorts, ::testing::Values(
  SortCase{"fewLines", "pear\napple\nfig\nbanana\n", 1},
  SortCase{"emptyFile", "", 0},
  SortCase{"over255Bytes", manyLines(), 4},
  SortCase{"lastLineWithoutNewline", "b\na", 1}),
  harness::RowName());

// A fake sort shows exactly how the child started it.
TEST_F(Sortfeed, SortStartsWithOnlyTheFileAndThePipe) {
  installFake("sort", "cat");
  writeFile("input", "zebra\nant\n");
  Launch launch = start("sortfeed", {"input"});
  launch.searchPath = pathWithFakes();
  Result r = harness::run(launch);
  EXPECT_EQ(r.out, "parent received [zebra\nant\n]\n");
  EXPECT_TRUE(r.exited(0)) << r.describe();

  std::vector<std::string> log = fakeLog("sort");
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[0], "argc=1");
  EXPECT_EQ(log[1], "argv[0]=sort");
  EXPECT_EQ(log[2], "fd 0=" + std::filesystem::canonical(work() / "input").string());
  EXPECT_EQ(log[3].substr(0, 10), "fd 1=pipe:");
  EXPECT_EQ(log[4].substr(0, 10), "fd 2=pipe:");
  EXPECT_EQ(log[5].substr(0, 4), "pid=") << "no descriptor beyond 0, 1 and 2";
  EXPECT_EQ(log[6], "ppid=" + std::to_string(r.pid)) << "sort runs in sortfeed's child";
  EXPECT_EQ(fakeInput("sort"), "zebra\nant\n");
}

// Started with standard input closed, open() and pipe() hand out descriptor 0 itself;
// the redirection must survive that.
TEST_F(Sortfeed, SortsWithStandardInputClosed) {
  writeFile("input", "b\na\n");
  Launch launch = start("sortfeed", {"input"});
  launch.input = Input::Closed;
  Result r = harness::run(launch);
  EXPECT_EQ(r.out, "parent received [a\nb\n]\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited(0)) << r.describe();
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
};

class SortfeedUsage : public Sortfeed, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(SortfeedUsage, PrintsTheUsageLineAndFails) {
  installFake("sort", "cat");
  writeFile("input", "x\n");
  Launch launch = start("sortfeed", GetParam().args);
  launch.searchPath = pathWithFakes();
  Result r = harness::run(launch);
  EXPECT_EQ(r.out, "usage : ./sortfeed file_to_unzip \n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited(1)) << r.describe();
  EXPECT_TRUE(fakeLog("sort").empty()) << "no sort may start";
}

INSTANTIATE_TEST_SUITE_P(Channels, SortfeedUsage, ::testing::Values(
  UsageCase{"noArgument", {}},
  UsageCase{"twoArguments", {"input", "input"}},
  UsageCase{"threeArguments", {"a", "b", "c"}}),
  harness::RowName());

// Each failure: the report, the status, and what the parent still reported.
struct FailureCase {
  const char* name;
  std::string file;       // the argument; "input" holds "b\na\n", "locked" mode 000
  std::string sortMode;   // "" for the real sort; a fake's mode, or "missing" for no sort
  int sortStatus;
  std::vector<harness::Limit> limits;
  bool unprivileged;
  std::optional<Fault> fault;
  Output output;
  std::string out, err;
  int status;
};

class SortfeedFailures : public Sortfeed, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SortfeedFailures, AreReported) {
  const FailureCase& c = GetParam();
  writeFile("input", "b\na\n");
  writeFile("locked", "secret\n", 0000);
  Launch launch = start("sortfeed", {c.file});
  if (c.sortMode == "missing") {
    launch.searchPath = fakeBin().string();
  } else if (!c.sortMode.empty()) {
    installFake("sort", c.sortMode, c.sortStatus);
    launch.searchPath = pathWithFakes();
  }
  launch.limits = c.limits;
  launch.unprivileged = c.unprivileged;
  launch.fault = c.fault;
  launch.output = c.output;
  Result r = harness::run(launch);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_TRUE(r.exited(c.status)) << r.describe();
}

const std::string sorted = "parent received [a\nb\n]\n";

INSTANTIATE_TEST_SUITE_P(Channels, SortfeedFailures, ::testing::Values(
  FailureCase{"pipe", "input", "", 0, {{RLIMIT_NOFILE, 4}}, false, {}, Output::Pipe, "", harness::perrorLine("pipe", EMFILE), 1},
  FailureCase{"fork", "input", "", 0, {{RLIMIT_NPROC, 1}}, true, {}, Output::Pipe, "", harness::perrorLine("fork", EAGAIN), 1},
  FailureCase{"missingFile", "absent", "", 0, {}, false, {}, Output::Pipe, "", harness::perrorLine("open", ENOENT), 1},
  FailureCase{"unreadableFile", "locked", "", 0, {}, true, {}, Output::Pipe, "", harness::perrorLine("open", EACCES), 1},
  FailureCase{"dup2OfInput", "input", "", 0, {}, false, Fault{"dup2", 1, EBUSY, "child"}, Output::Pipe, "",
              harness::perrorLine("dup2", EBUSY), 1},
  FailureCase{"dup2OfOutput", "input", "", 0, {}, false, Fault{"dup2", 2, EBUSY, "child"}, Output::Pipe, "",
              harness::perrorLine("dup2", EBUSY), 1},
  FailureCase{"sortNotOnPath", "input", "missing", 0, {}, false, {}, Output::Pipe, "", harness::perrorLine("execvp", ENOENT), 1},
  FailureCase{"parentRead", "input", "", 0, {}, false, Fault{"read", 1, EIO, "parent"}, Output::Pipe, "",
              harness::perrorLine("read", EIO), 1},
  FailureCase{"waitpid", "input", "", 0, {}, false, Fault{"waitpid", 1, EINTR, "parent"}, Output::Pipe, sorted,
              harness::perrorLine("waitpid", EINTR), 1},
  // sort's own failure shows only in the status: the parent passes it on.
  FailureCase{"sortFails", "input", "cat", 2, {}, false, {}, Output::Pipe, sorted.substr(0, 17) + "b\na\n]\n", "", 1},
  FailureCase{"sortKilled", "input", "signal 15", 0, {}, false, {}, Output::Pipe, "", "", 1},
  FailureCase{"outputOnFullDevice", "input", "", 0, {}, false, {}, Output::DevFull, "",
              harness::perrorLine("write error", ENOSPC), 1}),
  harness::RowName());

}  // namespace
