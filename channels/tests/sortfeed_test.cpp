// sortfeed against the real sort, against a fake sort that records how it was started,
// and through each of its failures.
#include <cerrno>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "reports.h"

namespace {

using harness::Conditions;
using harness::Fault;
using harness::Input;
using harness::Output;
using harness::Result;
using harness::Search;
using harness::Text;
using reports::line;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;

// The texts between the brackets of the parent's reports; fails on anything else.
std::vector<std::string> reported(const std::string& out) {
  const std::vector<reports::Report> all = reports::parse(out);
  EXPECT_TRUE(reports::texts(all, "child").empty()) << "only the parent reports";
  return reports::texts(all, "parent");
}

std::string joined(const std::vector<std::string>& chunks) {
  std::string all;
  for (const std::string& c : chunks) all += c;
  return all;
}

using Sortfeed = harness::ProgramTest;

struct SortCase {
  const char* name = "";
  std::string input{};
  size_t minReports = 0;
  unsigned mode = 0644;  // of the input file
  Conditions when{};
};
// The row as a failure names it: its name and its conditions.
void PrintTo(const SortCase& row, std::ostream* os) {
  *os << row.name << " (" << harness::describe(row.when) << ")";
}

class SortfeedSorts : public harness::Table<SortCase> {};

TEST_P(SortfeedSorts, ReportsJoinedAreWhatSortPrints) {
  const SortCase& c = GetParam();
  HARNESS_SKIP_UNLESS_POSSIBLE(c.when);
  writeFile("input", c.input, c.mode);
  Result r = run("sortfeed", {"input"}, c.when);
  // How sort's output is cut into chunks is sort's and the pipe's business: the
  // reports are checked one by one below.
  harness::expectOutcome(r, ::testing::_, "", 0,
                         "the file input holds " +
                             std::to_string(harness::splitLines(c.input).size()) + " lines, " +
                             std::to_string(c.input.size()) + " bytes");
  std::vector<std::string> chunks = reported(r.out);
  const std::string expected = harness::systemSort(c.input);
  harness::expectText("what the parent's reports hold, joined", expected, joined(chunks));
  if (expected.empty()) {
    EXPECT_EQ(r.out, "") << "no data, no report";
  }
  EXPECT_GE(chunks.size(), c.minReports);
  for (const std::string& chunk : chunks) EXPECT_LE(chunk.size(), 255u);
}

// Sixty lines, about a thousand bytes, in an order sort changes.
std::string manyLines() {
  std::string text;
  for (int i = 0; i < 60; i++) text += "line " + std::to_string((i * 37) % 60) + " of the file\n";
  return text;
}

// The numbers 1 to `count`, one a line: sort puts them in the order of their digits.
std::string numberLines(int count) {
  std::string text;
  for (int i = 1; i <= count; i++) text += std::to_string(i) + "\n";
  return text;
}

const std::vector<SortCase> sorts = {
    {.name = "fewLines", .input = "pear\napple\nfig\nbanana\n", .minReports = 1},
    {.name = "emptyFile", .input = ""},
    {.name = "over255Bytes", .input = manyLines(), .minReports = 4},
    // sort's output, about 580 KiB, passes a pipe's capacity (64 KiB) many times over: only
    // a parent that drains the pipe before it waits lets sort finish. One that waits first
    // waits for ever on a sort blocked in its write to a full pipe.
    {.name = "pastAPipesCapacityDrainedBeforeTheWait",
     .input = numberLines(100000),
     .minReports = 2000},
    {.name = "lastLineWithoutNewline", .input = "b\na", .minReports = 1},
    // The file is only read: a user who may read it but not write it has it sorted.
    {.name = "readOnlyFileOfAnotherUser",
     .input = "pear\napple\n",
     .minReports = 1,
     .mode = 0444,
     .when = {.unprivileged = true}},
};

INSTANTIATE_TEST_SUITE_P(Channels, SortfeedSorts, ::testing::ValuesIn(sorts), harness::RowName());

// A fake sort shows exactly how the child started it.
TEST_F(Sortfeed, SortStartsWithOnlyTheFileAndThePipe) {
  installFake("sort", "cat");
  writeFile("input", "zebra\nant\n");
  Result r = run("sortfeed", {"input"}, {.path = Search::FakesFirst});
  harness::expectOutcome(r, "parent received [zebra\nant\n]\n", "", 0);

  const std::optional<harness::FakeRun> sort = fakeRun("sort");
  ASSERT_TRUE(sort) << "sort never started";
  EXPECT_EQ(sort->argv, (std::vector<std::string>{"sort"}));
  // The file as standard input, the pipe as standard output, standard error untouched,
  // and no descriptor beyond them.
  EXPECT_THAT(sort->fds, ElementsAre(Pair(0, std::filesystem::canonical(work() / "input").string()),
                                     Pair(1, StartsWith("pipe:")), Pair(2, StartsWith("pipe:"))));
  if (sort->fds.size() == 3) {
    EXPECT_NE(sort->fds.at(1), sort->fds.at(2)) << "output and error are apart";
  }
  EXPECT_EQ(sort->ppid, r.pid) << "sort runs in sortfeed's child";
  EXPECT_EQ(sort->input, "zebra\nant\n");
}

// Started with standard input closed, open() and pipe() hand out descriptor 0 itself;
// the redirection must survive that.
TEST_F(Sortfeed, SortsWithStandardInputClosed) {
  writeFile("input", "b\na\n");
  Result r = run("sortfeed", {"input"}, {.input = Input::Closed});
  harness::expectOutcome(r, "parent received [a\nb\n]\n", "", 0);
}

struct UsageCase {
  const char* name = "";
  std::vector<std::string> args{};
};
void PrintTo(const UsageCase& row, std::ostream* os) { *os << row.name; }

class SortfeedUsage : public harness::Table<UsageCase> {};

TEST_P(SortfeedUsage, PrintsTheUsageLineAndFails) {
  installFake("sort", "cat");
  writeFile("input", "x\n");
  Result r = run("sortfeed", GetParam().args, {.path = Search::FakesFirst});
  harness::expectOutcome(r, "usage : ./sortfeed file_to_unzip \n", "", 1);
  EXPECT_FALSE(fakeRun("sort")) << "no sort may start";
}

const std::vector<UsageCase> usages = {
    {.name = "noArgument"},
    {.name = "twoArguments", .args = {"input", "input"}},
    {.name = "threeArguments", .args = {"a", "b", "c"}},
};

INSTANTIATE_TEST_SUITE_P(Channels, SortfeedUsage, ::testing::ValuesIn(usages), harness::RowName());

// Each failure: the report, the status, and what the parent still reported.
struct FailureCase {
  const char* name = "";
  // The argument: "input" holds "b\na\n", "locked" a secret with mode 000, "long" forty
  // lines backwards.
  std::string file = "input";
  std::string fakeSort{};  // when set, a fake sort of this mode is installed among the fakes
  int fakeStatus = 0;
  Conditions when{};
  Text out = "";
  Text err = "";
  int status = 0;
};
// The row as a failure names it: its name and its conditions.
void PrintTo(const FailureCase& row, std::ostream* os) {
  *os << row.name << " (" << harness::describe(row.when) << ")";
}

class SortfeedFailures : public harness::Table<FailureCase> {};

// Forty lines of twenty bytes, eight hundred in all, in the order sort puts them in or
// backwards.
std::string fortyLines(bool backwards) {
  std::string text;
  for (int i = 10; i < 50; i++) {
    const std::string one = "line " + std::to_string(i) + " of the file\n";
    text = backwards ? one + text : text + one;
  }
  return text;
}

TEST_P(SortfeedFailures, AreReported) {
  const FailureCase& c = GetParam();
  HARNESS_SKIP_UNLESS_POSSIBLE(c.when);
  writeFile("input", "b\na\n");
  writeFile("locked", "secret\n", 0000);
  writeFile("long", fortyLines(true));
  if (!c.fakeSort.empty()) installFake("sort", c.fakeSort, c.fakeStatus);
  Result r = run("sortfeed", {c.file}, c.when);
  harness::expectOutcome(r, c.out, c.err, c.status);
}

const std::string sorted = line("parent", "a\nb\n");

const std::vector<FailureCase> failures = {
    {.name = "pipeUnderDescriptorLimit",
     .when = {.limits = {{RLIMIT_NOFILE, 4}}},
     .err = harness::perrorLine("pipe", EMFILE),
     .status = 1},
    {.name = "forkUnderProcessLimit",
     .when = {.limits = {{RLIMIT_NPROC, 1}}, .unprivileged = true},
     .err = harness::perrorLine("fork", EAGAIN),
     .status = 1},
    {.name = "missingFile",
     .file = "absent",
     .err = harness::perrorLine("open", ENOENT),
     .status = 1},
    {.name = "unreadableFile",
     .file = "locked",
     .when = {.unprivileged = true},
     .err = harness::perrorLine("open", EACCES),
     .status = 1},
    {.name = "dup2OfInput",
     .when = {.fault = Fault{.function = "dup2", .error = EBUSY, .file = "input"}},
     .err = harness::perrorLine("dup2", EBUSY),
     .status = 1},
    // The parent makes no dup2: the second is the child's of the pipe.
    {.name = "dup2OfOutput",
     .when = {.fault = Fault{.function = "dup2", .call = 2, .error = EBUSY}},
     .err = harness::perrorLine("dup2", EBUSY),
     .status = 1},
    {.name = "sortNotOnPath",
     .when = {.path = Search::FakesOnly},
     .err = harness::perrorLine("execvp", ENOENT),
     .status = 1},
    {.name = "parentRead",
     .when = {.fault = Fault{.function = "read", .error = EIO, .process = "parent"}},
     .err = harness::perrorLine("read", EIO),
     .status = 1},
    // sort writes its eight hundred bytes at once; the parent reports the first 255 of
    // them, and then its read fails. The report still in its output buffer comes out as
    // it ends.
    {.name = "parentReadAfterFirstChunk",
     .file = "long",
     .when = {.fault = Fault{.function = "read", .call = 2, .error = EIO, .process = "parent"}},
     .out = line("parent", fortyLines(false).substr(0, 255)),
     .err = harness::perrorLine("read", EIO),
     .status = 1},
    {.name = "waitpid",
     .when = {.fault = Fault{.function = "waitpid", .error = EINTR, .process = "parent"}},
     .out = sorted,
     .err = harness::perrorLine("waitpid", EINTR),
     .status = 1},
    // sort's own failure shows only in the status: the parent passes it on.
    {.name = "sortFails",
     .fakeSort = "cat",
     .fakeStatus = 2,
     .when = {.path = Search::FakesFirst},
     .out = line("parent", "b\na\n"),
     .status = 1},
    {.name = "sortKilled",
     .fakeSort = "signal 15",
     .when = {.path = Search::FakesFirst},
     .status = 1},
    {.name = "outputOnFullDevice",
     .when = {.output = Output::DevFull},
     .err = harness::perrorLine("write error", ENOSPC),
     .status = 1},
};

INSTANTIATE_TEST_SUITE_P(Channels, SortfeedFailures, ::testing::ValuesIn(failures),
                         harness::RowName());

}  // namespace
