// rawwrite on files of several lengths, through each of its failures, and through a
// write that takes fewer bytes than asked.
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::Fault;
using harness::Launch;
using harness::Result;

const std::string line = "hello world\n";
const std::string usage = "usage : ./rawwrite output_file \n";

// Runs that succeed: the file afterwards, after one run and again after a second.
struct WriteCase {
  const char* name;
  std::string before;
  std::string after;
  std::optional<Fault> fault;
};

class RawwriteWrites : public harness::ProgramTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(RawwriteWrites, LineLandsAtTheStartAndTheRestSurvives) {
  const WriteCase& c = GetParam();
  writeFile("notes", c.before);
  for (int run = 1; run <= 2; run++) {
    Launch launch = start("rawwrite", {"notes"});
    launch.fault = c.fault;
    Result r = harness::run(launch);
    EXPECT_EQ(r.out, "") << "run " << run;
    EXPECT_EQ(r.err, "") << "run " << run;
    EXPECT_TRUE(r.exited(0)) << "run " << run << ": " << r.describe();
    EXPECT_EQ(readFile("notes"), c.after) << "run " << run;
  }
}

const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";

INSTANTIATE_TEST_SUITE_P(Files, RawwriteWrites, ::testing::Values(
  WriteCase{"thirtyBytesKeepLengthAndTail", thirty, line + thirty.substr(12), {}},
  WriteCase{"emptyGrowsToTheLine", "", line, {}},
  WriteCase{"fiveBytesGrowToTheLine", "12345", line, {}},
  // Each run's first write takes only part of the line; the rest must follow it, at the
  // right offset, or the old bytes would show through.
  WriteCase{"shortWriteIsCompleted", thirty, line + thirty.substr(12), Fault{"write", 1, 0, "parent", 5}},
  WriteCase{"writeOfNothingIsRetried", thirty, line + thirty.substr(12), Fault{"write", 1, 0, "parent", 0}},
  WriteCase{"shortByOneIsCompleted", "", line, Fault{"write", 1, 0, "parent", 11}}),
  harness::RowName());

// Runs that fail: what is reported, and what the file system looks like afterwards.
struct FailCase {
  const char* name;
  std::vector<std::string> args;
  std::string out, err;
  int status;
  bool unprivileged = false;
};

class RawwriteFails : public harness::ProgramTest, public ::testing::WithParamInterface<FailCase> {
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
  const FailCase& c = GetParam();
  Launch launch = start("rawwrite", c.args);
  launch.unprivileged = c.unprivileged;
  Result r = harness::run(launch);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_TRUE(r.exited(c.status)) << r.describe();

  EXPECT_EQ(readFile("existing"), "left alone\n");
  std::filesystem::permissions(work() / "writeonly", std::filesystem::perms(0644));
  EXPECT_EQ(readFile("writeonly"), "left alone\n");
  EXPECT_FALSE(exists("missing")) << "rawwrite never creates a file";
  EXPECT_FALSE(exists("another"));
}

INSTANTIATE_TEST_SUITE_P(Files, RawwriteFails, ::testing::Values(
  FailCase{"noArgument", {}, usage, "", 1},
  FailCase{"twoArguments", {"existing", "another"}, usage, "", 1},
  FailCase{"threeArguments", {"missing", "existing", "another"}, usage, "", 1},
  FailCase{"missingFile", {"missing"}, "", harness::perrorLine("open error", ENOENT), 1},
  FailCase{"missingDirectory", {"another/missing"}, "", harness::perrorLine("open error", ENOENT), 1},
  FailCase{"writableButNotReadable", {"writeonly"}, "", harness::perrorLine("open error", EACCES), 1, true},
  FailCase{"directory", {"folder"}, "", harness::perrorLine("open error", EISDIR), 1},
  // Nothing buffers the write, so the device's refusal is the write's own failure.
  FailCase{"fullDevice", {"/dev/full"}, "", harness::perrorLine("write error", ENOSPC), 1}),
  harness::RowName());

}  // namespace
