// rawwrite on files of several lengths, through each of its failures, through a write that
// takes fewer bytes than asked, and through a close that fails.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::Case;
using harness::Conditions;
using harness::Fault;
using harness::Result;

const std::string line = "hello world\n";
const std::string usage = "usage : ./rawwrite output_file \n";

// Runs that succeed: the file afterwards, after one run and again after a second.
struct WriteRow {
  const char* name = "";
  std::string before{};
  std::string after{};
  Conditions when{};
};
// The row as a failure names it: its name and its conditions.
void PrintTo(const WriteRow& row, std::ostream* os) {
  *os << row.name << " (" << harness::describe(row.when) << ")";
}

class RawwriteWrites : public harness::Table<WriteRow> {};

TEST_P(RawwriteWrites, LineLandsAtTheStartAndTheRestSurvives) {
  const WriteRow& c = GetParam();
  HARNESS_SKIP_UNLESS_POSSIBLE(c.when);
  writeFile("notes", c.before);
  for (int run = 1; run <= 2; run++) {
    Result r = this->run("rawwrite", {"notes"}, c.when);
    harness::expectOutcome(r, "", "", 0, "run " + std::to_string(run));
    harness::expectText("the file notes after run " + std::to_string(run), c.after,
                        readFile("notes"));
  }
}

const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";

const std::vector<WriteRow> writes = {
    {.name = "thirtyBytesKeepLengthAndTail", .before = thirty, .after = line + thirty.substr(12)},
    {.name = "emptyGrowsToTheLine", .after = line},
    {.name = "fiveBytesGrowToTheLine", .before = "12345", .after = line},
    // Each run's first write takes only part of the line; the rest must follow it, at the
    // right offset, or the old bytes would show through.
    {.name = "shortWriteIsCompleted",
     .before = thirty,
     .after = line + thirty.substr(12),
     .when = {.fault = Fault{.function = "write", .process = "parent", .shortCount = 5}}},
    {.name = "writeOfNothingIsRetried",
     .before = thirty,
     .after = line + thirty.substr(12),
     .when = {.fault = Fault{.function = "write", .process = "parent", .shortCount = 0}}},
    {.name = "shortByOneIsCompleted",
     .after = line,
     .when = {.fault = Fault{.function = "write", .process = "parent", .shortCount = 11}}},
    // The line is in the file once write has returned: a failing close changes nothing, and
    // is neither reported nor seen in the status.
    {.name = "failedCloseIsIgnored",
     .before = thirty,
     .after = line + thirty.substr(12),
     .when = {.fault = Fault{.function = "close", .error = EIO, .file = "notes"}}},
};

INSTANTIATE_TEST_SUITE_P(Files, RawwriteWrites, ::testing::ValuesIn(writes), harness::RowName());

// Runs that fail: what is reported, and what the file system looks like afterwards.
class RawwriteFails : public harness::Table<Case> {
 protected:
  void SetUp() override {
    harness::ProgramTest::SetUp();
    writeFile("existing", "left alone\n");
    // Anyone may write it and nobody may read it (root does not count: those rows run as
    // an unprivileged user).
    writeFile("writeonly", "left alone\n", 0222);
    std::filesystem::create_directory(work() / "folder");
  }
};

TEST_P(RawwriteFails, ReportsAndTouchesNothing) {
  const Case& c = GetParam();
  HARNESS_SKIP_UNLESS_POSSIBLE(c.when);
  Result r = run("rawwrite", c.args, c.when);
  harness::expectOutcome(r, c.out, c.err, c.status);

  harness::expectText("the file existing", "left alone\n", readFile("existing"));
  std::filesystem::permissions(work() / "writeonly", std::filesystem::perms(0644));
  harness::expectText("the file writeonly", "left alone\n", readFile("writeonly"));
  EXPECT_FALSE(exists("missing")) << "rawwrite never creates a file";
  EXPECT_FALSE(exists("another"));
}

const std::vector<Case> failures = {
    {.name = "noArgument", .out = usage, .status = 1},
    {.name = "twoArguments", .args = {"existing", "another"}, .out = usage, .status = 1},
    {.name = "threeArguments",
     .args = {"missing", "existing", "another"},
     .out = usage,
     .status = 1},
    {.name = "missingFile",
     .args = {"missing"},
     .err = harness::perrorLine("open error", ENOENT),
     .status = 1},
    {.name = "missingDirectory",
     .args = {"another/missing"},
     .err = harness::perrorLine("open error", ENOENT),
     .status = 1},
    {.name = "writableButNotReadable",
     .args = {"writeonly"},
     .when = {.unprivileged = true},
     .err = harness::perrorLine("open error", EACCES),
     .status = 1},
    {.name = "directory",
     .args = {"folder"},
     .err = harness::perrorLine("open error", EISDIR),
     .status = 1},
    // Nothing buffers the write, so the device's refusal is the write's own failure.
    {.name = "fullDevice",
     .args = {"/dev/full"},
     .err = harness::perrorLine("write error", ENOSPC),
     .status = 1},
};

INSTANTIATE_TEST_SUITE_P(Files, RawwriteFails, ::testing::ValuesIn(failures), harness::RowName());

}  // namespace
