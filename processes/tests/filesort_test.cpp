// filesort against the real sort, against a fake sort that records how it was started,
// and through each of its failures.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using harness::Fault;
using harness::Input;
using harness::Launch;
using harness::Output;
using harness::Result;

class Filesort : public harness::ProgramTest {
 protected:
  unsigned modeOf(const fs::path& relative) const {
    struct stat info {};
    EXPECT_EQ(::stat((work() / relative).c_str(), &info), 0) << relative;
    return info.st_mode & 07777;
  }

  // Runs with the creation mask set to `mask`, as a shell with `umask` would start it.
  static Result runUnderMask(const Launch& launch, mode_t mask) {
    const mode_t saved = ::umask(mask);
    Result r = harness::run(launch);
    ::umask(saved);
    return r;
  }
};

const std::string animals = "zebra\nant\nmoose\nCat\ncat\n\nbee\n";

struct SortCase {
  const char* name;
  std::string animals;
  std::optional<std::string> oldResults;  // an existing "results", mode 0604
  mode_t mask;
  unsigned mode;  // of "results" afterwards
  std::vector<std::string> args = {};
  Input input = Input::Bytes;
  Output output = Output::Pipe;
};

class FilesortSorts : public Filesort, public ::testing::WithParamInterface<SortCase> {};

TEST_P(FilesortSorts, ResultsHoldWhatSortGivesForAnimals) {
  const SortCase& c = GetParam();
  writeFile("animals", c.animals);
  if (c.oldResults) writeFile("results", *c.oldResults, 0604);
  Launch launch = start("filesort", c.args);
  launch.input = c.input;
  launch.output = c.output;
  Result r = runUnderMask(launch, c.mask);
  EXPECT_EQ(readFile("results"), harness::systemSort(c.animals));
  EXPECT_EQ(modeOf("results"), c.mode);
  EXPECT_EQ(readFile("animals"), c.animals) << "animals is never written";
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited(0)) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Processes, FilesortSorts, ::testing::Values(
  SortCase{"newResultsUnderMask022", animals, std::nullopt, 022, 0640},
  SortCase{"newResultsUnderMask0", animals, std::nullopt, 0, 0660},
  SortCase{"newResultsUnderMask077", animals, std::nullopt, 077, 0600},
  SortCase{"longerResultsTruncatedKeepingItsMode", animals, std::string(500, 'x') + "\n", 022, 0604},
  SortCase{"emptyAnimals", "", std::string("old\n"), 022, 0604},
  SortCase{"lastLineWithoutNewline", "b\na", std::nullopt, 022, 0640},
  // "-r" would reverse the order if it reached sort.
  SortCase{"argumentsIgnored", animals, std::nullopt, 022, 0640, {"-r", "animals"}},
  // open() hands out 0 or 1 itself; the redirection must survive the closes.
  SortCase{"standardInputClosed", animals, std::nullopt, 022, 0640, {}, Input::Closed},
  SortCase{"standardOutputClosed", animals, std::nullopt, 022, 0640, {}, Input::Bytes, Output::Closed},
  SortCase{"bothClosed", animals, std::nullopt, 022, 0640, {}, Input::Closed, Output::Closed}),
  harness::RowName());

// A fake sort shows exactly how it was started: in the same process, with only the two
// files and standard error open, and with argv "sort" alone.
TEST_F(Filesort, SortStartsInPlaceWithOnlyTheTwoFiles) {
  installFake("sort", "cat");
  writeFile("animals", animals);
  Launch launch = start("filesort", {"-r", "extra argument"});
  launch.searchPath = pathWithFakes();
  Result r = harness::run(launch);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited(0)) << r.describe();

  std::vector<std::string> log = fakeLog("sort");
  ASSERT_GT(log.size(), 4u);
  EXPECT_EQ(log[4].substr(0, 10), "fd 2=pipe:") << "standard error stays the harness's pipe";
  log[4] = "fd 2=pipe";
  const std::vector<std::string> expected = {
    "argc=1",
    "argv[0]=sort",
    "fd 0=" + fs::canonical(work() / "animals").string(),
    "fd 1=" + fs::canonical(work() / "results").string(),
    "fd 2=pipe",
    "pid=" + std::to_string(r.pid),
    "ppid=" + std::to_string(::getpid()),
    "cwd=" + fs::canonical(work()).string(),
  };
  EXPECT_EQ(log, expected) << "no descriptor beyond 0, 1 and 2; sort is filesort's own process";
  EXPECT_EQ(fakeInput("sort"), animals) << "read from the start of animals";
  EXPECT_EQ(readFile("results"), animals) << "what the fake wrote went into results";
}

// Each failure: the report, the status, and what became of "results".
enum class After { Absent, Untouched, Empty };

struct FailureCase {
  const char* name;
  std::string setup;  // "missing animals", "locked animals", "results directory",
                      // "locked results", "locked directory", "no sort", "sort not executable"
  bool unprivileged;
  std::optional<Fault> fault;
  std::string err;
  After results;
};

class FilesortFailures : public Filesort, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FilesortFailures, AreReported) {
  const FailureCase& c = GetParam();
  if (c.setup != "missing animals") writeFile("animals", animals, c.setup == "locked animals" ? 0000 : 0644);
  const std::string old = "older results, longer than the sorted animals ever are\n";
  if (c.setup == "locked results") writeFile("results", old, 0444);
  if (c.setup == "results directory") fs::create_directory(work() / "results");
  Launch launch = start("filesort");
  launch.unprivileged = c.unprivileged;
  launch.fault = c.fault;
  if (c.setup == "no sort") launch.searchPath = fakeBin().string();
  if (c.setup == "sort not executable") {
    writeFile(fakeBin() / "sort", "#!/bin/sh\nexec sort\n", 0644);
    launch.searchPath = fakeBin().string();
  }
  if (c.setup == "locked directory") fs::permissions(work(), fs::perms(0555));
  Result r = harness::run(launch);
  fs::permissions(work(), fs::perms(0755));

  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.err);
  EXPECT_TRUE(r.exited(1)) << r.describe();
  switch (c.results) {
    case After::Absent: EXPECT_FALSE(exists("results")); break;
    case After::Empty:
      ASSERT_TRUE(exists("results"));
      EXPECT_EQ(readFile("results"), "");
      break;
    case After::Untouched:
      if (c.setup == "results directory") {
        EXPECT_TRUE(fs::is_directory(work() / "results"));
      } else {
        EXPECT_EQ(readFile("results"), old);
        EXPECT_EQ(modeOf("results"), 0444u);
      }
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Processes, FilesortFailures, ::testing::Values(
  FailureCase{"missingAnimals", "missing animals", false, {}, harness::perrorLine("open", ENOENT), After::Absent},
  FailureCase{"unreadableAnimals", "locked animals", true, {}, harness::perrorLine("open", EACCES), After::Absent},
  FailureCase{"resultsIsADirectory", "results directory", false, {}, harness::perrorLine("open", EISDIR), After::Untouched},
  FailureCase{"resultsNotWritable", "locked results", true, {}, harness::perrorLine("open", EACCES), After::Untouched},
  FailureCase{"directoryNotWritable", "locked directory", true, {}, harness::perrorLine("open", EACCES), After::Absent},
  FailureCase{"dup2OfInput", "", false, Fault{"dup2", 1, EBUSY}, harness::perrorLine("dup2", EBUSY), After::Empty},
  FailureCase{"dup2OfOutput", "", false, Fault{"dup2", 2, EBUSY}, harness::perrorLine("dup2", EBUSY), After::Empty},
  FailureCase{"closeOfInput", "", false, Fault{"close", 1, EIO}, harness::perrorLine("close", EIO), After::Empty},
  FailureCase{"closeOfOutput", "", false, Fault{"close", 2, EIO}, harness::perrorLine("close", EIO), After::Empty},
  FailureCase{"sortNotOnPath", "no sort", false, {}, harness::perrorLine("execvp", ENOENT), After::Empty},
  FailureCase{"sortNotExecutable", "sort not executable", false, {}, harness::perrorLine("execvp", EACCES), After::Empty}),
  harness::RowName());

}  // namespace
