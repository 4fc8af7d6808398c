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
using harness::Conditions;
using harness::Fault;
using harness::Input;
using harness::Output;
using harness::Result;
using harness::Search;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;

// The lines are out of order, so a plain copy of them differs from a sorted one; mixed case and an
// empty line are in there too.
const std::string animalLines = "zebra\nant\nmoose\nCat\ncat\n\nbee\n";

// A row names only what differs from an ordinary run: readable animals, no earlier results and no
// arguments.
struct SortRow {
  const char* name = "";
  std::string animals = animalLines;
  unsigned animalsMode = 0644;
  std::optional<std::string> oldResults{};  // an existing "results", mode 0604
  std::vector<std::string> args{};
  Conditions when{};
  // The default is 0660 less a mask of 022, which gives 0640; a row with another mask, or with an
  // existing file, has to state its own mode.
  unsigned mode = 0640;  // of "results" afterwards
};
// The row as a failure names it: its name and its conditions.
void PrintTo(const SortRow& row, std::ostream* os) {
  *os << row.name << " (" << harness::describe(row.when) << ")";
}

class FilesortSorts : public harness::Table<SortRow> {};

// Sets up the two files, runs the program once, then checks its outcome, the sorted text, the mode
// of results and that animals came through unchanged.
TEST_P(FilesortSorts, ResultsHoldWhatSortGivesForAnimals) {
  const SortRow& c = GetParam();
  HARNESS_SKIP_UNLESS_POSSIBLE(c.when);
  writeFile("animals", c.animals, c.animalsMode);
  // Mode 0604 is one that creation gives under none of the masks used here (0640, 0660 and 0600),
  // so finding it afterwards shows that the old file was truncated rather than replaced by a new
  // one.
  if (c.oldResults) writeFile("results", *c.oldResults, 0604);
  Result r = run("filesort", c.args, c.when);
  harness::expectOutcome(r, "", "", 0);
  // The expected text is worked out from the row's own input, so a new row needs no hand-sorted
  // copy and no collation order is fixed here.
  harness::expectText("the file results", harness::systemSort(c.animals), readFile("results"));
  EXPECT_EQ(harness::modeOf(work() / "results"), c.mode);
  harness::expectText("the file animals, which is never written", c.animals, readFile("animals"));
}

// The old results of 501 bytes are far longer than the 29 bytes of animals, so a missing
// truncation would leave a tail of x characters behind the sorted lines.
INSTANTIATE_TEST_SUITE_P(
    Processes, FilesortSorts,
    ::testing::Values(
        SortRow{.name = "newResultsUnderMask022", .when = {.umask = 022}},
        SortRow{.name = "newResultsUnderMask0", .when = {.umask = 0}, .mode = 0660},
        SortRow{.name = "newResultsUnderMask077", .when = {.umask = 077}, .mode = 0600},
        SortRow{.name = "longerResultsTruncatedKeepingItsMode",
                .oldResults = std::string(500, 'x') + "\n",
                .when = {.umask = 022},
                .mode = 0604},
        SortRow{.name = "emptyAnimals",
                .animals = "",
                .oldResults = "old\n",
                .when = {.umask = 022},
                .mode = 0604},
        SortRow{.name = "lastLineWithoutNewline", .animals = "b\na", .when = {.umask = 022}},
        // Opened for reading only: a user who may not write it still has it sorted.
        SortRow{.name = "readOnlyAnimals",
                .animalsMode = 0444,
                .when = {.unprivileged = true, .umask = 022}},
        // "-r" would reverse the order if it reached sort.
        SortRow{.name = "argumentsIgnored", .args = {"-r", "animals"}, .when = {.umask = 022}},
        // open() hands out 0 or 1 itself; the redirection must survive the closes.
        SortRow{.name = "standardInputClosed", .when = {.input = Input::Closed, .umask = 022}},
        SortRow{.name = "standardOutputClosed", .when = {.output = Output::Closed, .umask = 022}},
        SortRow{.name = "bothClosed",
                .when = {.input = Input::Closed, .output = Output::Closed, .umask = 022}}),
    harness::RowName());

using Filesort = harness::ProgramTest;

// A fake sort shows exactly how it was started: in the same process, with only the two
// files and standard error open, and with argv "sort" alone.
TEST_F(Filesort, SortStartsInPlaceWithOnlyTheTwoFiles) {
  // The fake passes its input through unsorted, so results in the original order also prove that
  // the fake ran and not the real sort.
  installFake("sort", "cat");
  writeFile("animals", animalLines);
  // The fakes have to come first in the search, or execvp would find the system's sort; the two
  // arguments are there to show that neither is handed on.
  Result r = run("filesort", {"-r", "extra argument"}, {.path = Search::FakesFirst});
  harness::expectOutcome(r, "", "", 0);

  const std::optional<harness::FakeRun> sort = fakeRun("sort");
  // This has to be an assertion that ends the test, because the lines below dereference the
  // optional.
  ASSERT_TRUE(sort) << "sort never started";
  EXPECT_EQ(sort->argv, std::vector<std::string>{"sort"});
  // No descriptor beyond 0, 1 and 2; standard error stays the harness's pipe.
  EXPECT_THAT(sort->fds, ElementsAre(Pair(0, fs::canonical(work() / "animals").string()),
                                     Pair(1, fs::canonical(work() / "results").string()),
                                     Pair(2, StartsWith("pipe:"))));
  // An exec keeps the process id, while a sort started through fork would show a new one, with
  // filesort as its parent.
  EXPECT_EQ(sort->pid, r.pid) << "sort is filesort's own process";
  EXPECT_EQ(sort->ppid, ::getpid());
  EXPECT_EQ(sort->cwd, fs::canonical(work()).string());
  EXPECT_EQ(sort->input, animalLines) << "read from the start of animals";
  EXPECT_EQ(readFile("results"), animalLines) << "what the fake wrote went into results";
}

// What "results" is before a failing run, and what it must be afterwards.
enum class Before { Absent, ReadOnly, Directory };
// Empty is the state once both opens have succeeded: opening results creates or truncates it
// before the first dup2, so a later failure leaves a file of no bytes.
enum class After { Absent, Untouched, Empty };

// The defaults describe a failure after both opens, so rows for dup2, close and execvp leave the
// files alone, while rows where an open fails must set the final state themselves.
struct FailureRow {
  const char* name = "";
  std::optional<unsigned> animalsMode = 0644;  // nothing: no "animals" at all
  Before results = Before::Absent;
  bool lockedDirectory = false;    // the working directory is not writable
  bool sortNotExecutable = false;  // the fake directory holds a "sort" without execute permission
  Conditions when{};
  std::string err{};
  After after = After::Empty;
};
// The row as a failure names it: its name and its conditions.
void PrintTo(const FailureRow& row, std::ostream* os) {
  *os << row.name << " (" << harness::describe(row.when) << ")";
}

class FilesortFailures : public harness::Table<FailureRow> {};

// Exit status 1 and an empty standard output are expected of each row, so a row carries only its
// error text and the state of results.
TEST_P(FilesortFailures, AreReported) {
  const FailureRow& c = GetParam();
  HARNESS_SKIP_UNLESS_POSSIBLE(c.when);
  // The test is whether a mode is given, not its value: 0000 still creates the file, unreadable,
  // and only nullopt leaves it out.
  if (c.animalsMode) writeFile("animals", animalLines, *c.animalsMode);
  const std::string old = "older results, longer than the sorted animals ever are\n";
  if (c.results == Before::ReadOnly) writeFile("results", old, 0444);
  if (c.results == Before::Directory) fs::create_directory(work() / "results");
  if (c.sortNotExecutable) writeFile(fakeBin() / "sort", "#!/bin/sh\nexec sort\n", 0644);
  // Locking comes after the files above are in place, since mode 0555 would keep an unprivileged
  // user from creating them.
  if (c.lockedDirectory) fs::permissions(work(), fs::perms(0555));
  Result r = run("filesort", {}, c.when);
  // Write permission returns before the first check, so an assertion that ends the test early
  // cannot leave the directory locked.
  fs::permissions(work(), fs::perms(0755));

  harness::expectOutcome(r, "", c.err, 1);
  switch (c.after) {
    case After::Absent:
      EXPECT_FALSE(exists("results"));
      break;
    case After::Empty:
      // Existence is asserted first, so that a file that was never created is reported as missing
      // and not compared as text.
      ASSERT_TRUE(exists("results"));
      harness::expectText("the file results", "", readFile("results"));
      break;
    case After::Untouched:
      // A directory has no text to compare, so only its kind is checked; for the read-only file
      // both the bytes and the mode must have stayed.
      if (c.results == Before::Directory) {
        EXPECT_TRUE(fs::is_directory(work() / "results"));
      } else {
        harness::expectText("the file results", old, readFile("results"));
        EXPECT_EQ(harness::modeOf(work() / "results"), 0444u);
      }
      break;
  }
}

// Animals is opened first, so its failures leave no results at all. The two dup2 calls share one
// message, as do the two closes, so each fault names the file whose call is to fail. Permission
// rows run unprivileged because root passes such checks. With only the fakes searched, an empty
// folder gives ENOENT, and a sort without execute permission gives EACCES.
INSTANTIATE_TEST_SUITE_P(
    Processes, FilesortFailures,
    ::testing::Values(
        FailureRow{.name = "missingAnimals",
                   .animalsMode = std::nullopt,
                   .err = harness::perrorLine("open", ENOENT),
                   .after = After::Absent},
        FailureRow{.name = "unreadableAnimals",
                   .animalsMode = 0000,
                   .when = {.unprivileged = true},
                   .err = harness::perrorLine("open", EACCES),
                   .after = After::Absent},
        FailureRow{.name = "resultsIsADirectory",
                   .results = Before::Directory,
                   .err = harness::perrorLine("open", EISDIR),
                   .after = After::Untouched},
        FailureRow{.name = "resultsNotWritable",
                   .results = Before::ReadOnly,
                   .when = {.unprivileged = true},
                   .err = harness::perrorLine("open", EACCES),
                   .after = After::Untouched},
        FailureRow{.name = "directoryNotWritable",
                   .lockedDirectory = true,
                   .when = {.unprivileged = true},
                   .err = harness::perrorLine("open", EACCES),
                   .after = After::Absent},
        FailureRow{.name = "dup2OfInput",
                   .when = {.fault = Fault{.function = "dup2", .error = EBUSY, .file = "animals"}},
                   .err = harness::perrorLine("dup2", EBUSY)},
        FailureRow{.name = "dup2OfOutput",
                   .when = {.fault = Fault{.function = "dup2", .error = EBUSY, .file = "results"}},
                   .err = harness::perrorLine("dup2", EBUSY)},
        FailureRow{.name = "closeOfInput",
                   .when = {.fault = Fault{.function = "close", .error = EIO, .file = "animals"}},
                   .err = harness::perrorLine("close", EIO)},
        FailureRow{.name = "closeOfOutput",
                   .when = {.fault = Fault{.function = "close", .error = EIO, .file = "results"}},
                   .err = harness::perrorLine("close", EIO)},
        FailureRow{.name = "sortNotOnPath",
                   .when = {.path = Search::FakesOnly},
                   .err = harness::perrorLine("execvp", ENOENT)},
        FailureRow{.name = "sortNotExecutable",
                   .sortNotExecutable = true,
                   .when = {.path = Search::FakesOnly},
                   .err = harness::perrorLine("execvp", EACCES)}),
    harness::RowName());

}  // namespace
