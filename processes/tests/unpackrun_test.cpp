// unpackrun: its usage line, the argv a fake unzip receives in the same process, the
// real unzip on an archive the test makes with zip, and a missing unzip.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using harness::Launch;
using harness::Result;
using harness::Search;

using Members = std::vector<std::pair<std::string, std::string>>;  // file name, contents

const std::string usageLine = "usage : ./unpackrun file_to_unzip \n";

// Writes a zip archive of `members` to `to`, made by the system's zip command in the
// directory `scratch`.
void makeArchive(const fs::path& scratch, const fs::path& to, const Members& members) {
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  Launch zip;
  zip.path = "/usr/bin/env";
  zip.argv = {"env", "zip", "-q", "-X", "archive.zip"};
  zip.cwd = scratch;
  for (const auto& [name, data] : members) {
    std::ofstream(scratch / name, std::ios::binary) << data;
    zip.argv.push_back(name);
  }
  const Result made = harness::run(zip);
  ASSERT_FALSE(made.exited(127))
      << "these tests make their archives with the zip command, which is not installed";
  ASSERT_TRUE(harness::outcomeIs(made, "", "", 0)) << "zip failed";
  fs::create_directories(to.parent_path());
  fs::copy_file(scratch / "archive.zip", to, fs::copy_options::overwrite_existing);
}

using Unpackrun = harness::ProgramTest;

class UnpackrunUsage : public harness::Table<harness::Case> {};

TEST_P(UnpackrunUsage, PrintsTheUsageLineAndStartsNothing) {
  const harness::Case& c = GetParam();
  installFake("unzip", "none");
  Result r = run("unpackrun", c.args, c.when);
  EXPECT_TRUE(harness::outcomeIs(r, c.out, c.err, c.status));
  EXPECT_FALSE(fakeRun("unzip")) << "no unzip may start";
}

// The fake unzip is found first on the search path, so that no real one could start.
const harness::Conditions fakeUnzip{.path = Search::FakesFirst};

INSTANTIATE_TEST_SUITE_P(
    Processes, UnpackrunUsage,
    ::testing::Values(
        // Any count but one argument; none of the arguments is used.
        harness::Case{.name = "noArgument", .when = fakeUnzip, .out = usageLine, .status = 1},
        harness::Case{.name = "twoArguments",
                      .args = {"a.zip", "b.zip"},
                      .when = fakeUnzip,
                      .out = usageLine,
                      .status = 1},
        harness::Case{.name = "threeArguments",
                      .args = {"a.zip", "b.zip", "c.zip"},
                      .when = fakeUnzip,
                      .out = usageLine,
                      .status = 1}),
    harness::RowName());

// A fake unzip records the argv it received and its pid; its exit status is the run's.
struct HandoffRow {
  const char* name = "";
  std::string arg{};       // the one argument
  bool absolute = false;   // `arg` and `received` follow the working directory's absolute path
  bool archive = true;     // an archive of that name lies in the working directory; else no file
  std::string received{};  // what unzip must see as its one argument
  int status = 0;          // the fake's exit status
};
void PrintTo(const HandoffRow& row, std::ostream* os) { *os << row.name; }

class UnpackrunHandoff : public harness::Table<HandoffRow> {};

TEST_P(UnpackrunHandoff, UnzipGetsTheNameInTheSameProcess) {
  const HandoffRow& c = GetParam();
  const std::string prefix = c.absolute ? work().string() + "/" : "";
  const std::string arg = prefix + c.arg;
  if (c.archive) {
    ASSERT_NO_FATAL_FAILURE(makeArchive(root() / "zip", work() / arg, {{"a.txt", "a\n"}}));
  }
  EXPECT_EQ(fs::is_regular_file(work() / arg), c.archive) << "a file named " << arg;
  installFake("unzip", "none", c.status);
  Result r = run("unpackrun", {arg}, fakeUnzip);
  EXPECT_TRUE(harness::outcomeIs(r, "", "", c.status));

  const std::optional<harness::FakeRun> unzip = fakeRun("unzip");
  ASSERT_TRUE(unzip) << "unzip never started";
  EXPECT_EQ(unzip->argv, (std::vector<std::string>{"unzip", prefix + c.received}));
  EXPECT_EQ(unzip->pid, r.pid) << "the process keeps its pid across the exec";
  EXPECT_EQ(unzip->ppid, ::getpid());
  EXPECT_EQ(unzip->cwd, fs::canonical(work()).string());
}

INSTANTIATE_TEST_SUITE_P(
    Processes, UnpackrunHandoff,
    ::testing::Values(
        HandoffRow{.name = "plainName", .arg = "archive.zip", .received = "archive.zip"},
        // unzip is started all the same, and its status is the run's.
        HandoffRow{.name = "missingFile",
                   .arg = "no such archive.zip",
                   .archive = false,
                   .received = "no such archive.zip",
                   .status = 9},
        HandoffRow{.name = "absolutePath",
                   .arg = "x/../y.zip",
                   .absolute = true,
                   .received = "x/../y.zip"},
        HandoffRow{.name = "emptyName", .arg = "", .archive = false, .received = ""},
        HandoffRow{.name = "dashInside", .arg = "a-b.zip", .received = "a-b.zip"},
        HandoffRow{.name = "alreadyDotted", .arg = "./-x.zip", .received = "./-x.zip"},
        // A leading "-" would make unzip read the name as options.
        HandoffRow{.name = "leadingDash", .arg = "-l", .received = "./-l"},
        HandoffRow{.name = "dashAlone", .arg = "-", .received = "./-"},
        HandoffRow{.name = "doubleDash", .arg = "--help", .received = "./--help"},
        // A name that unzip would read as a pattern (a *, ? or [ that no \\ escapes) gets
        // each *, ? and [ of its file name in brackets, where unzip reads it as itself, and
        // each \\ there doubled; the directories and every "]" stay as they are.
        HandoffRow{.name = "star", .arg = "*.zip", .archive = false, .received = "[*].zip"},
        HandoffRow{.name = "question", .arg = "x?.zip", .received = "x[?].zip"},
        HandoffRow{.name = "bracket", .arg = "x[1].zip", .received = "x[[]1].zip"},
        HandoffRow{.name = "closingBracket", .arg = "x]].zip", .received = "x]].zip"},
        HandoffRow{.name = "every", .arg = "[*?]", .archive = false, .received = "[[][*][?]]"},
        HandoffRow{.name = "backslashAlone", .arg = "a\\b.zip", .received = "a\\b.zip"},
        HandoffRow{.name = "escapedStar", .arg = "k\\*.zip", .received = "k\\*.zip"},
        HandoffRow{
            .name = "backslashAndStar", .arg = "a\\b*", .archive = false, .received = "a\\\\b[*]"},
        HandoffRow{.name = "directory",
                   .arg = "d[1]/*?/x[1].zip",
                   .archive = false,
                   .received = "d[1]/*?/x[[]1].zip"},
        HandoffRow{.name = "directoryAndBackslash",
                   .arg = "d*/k\\z.zip",
                   .archive = false,
                   .received = "d*/k\\\\z.zip"},
        HandoffRow{.name = "trailingSlash", .arg = "d*/", .archive = false, .received = "d*/"},
        HandoffRow{.name = "leadingDashAndStar", .arg = "-*.zip", .received = "./-[*].zip"},
        HandoffRow{
            .name = "absoluteWithStar", .arg = "x*.zip", .absolute = true, .received = "x[*].zip"}),
    harness::RowName());

// unzip itself, run in `dir` on `name`.
Result unzipItself(const fs::path& dir, const std::string& name) {
  Launch launch;
  launch.path = "/usr/bin/env";
  launch.argv = {"env", "unzip", name};
  launch.cwd = dir;
  return harness::run(launch);
}

// The real unzip, run through unpackrun and by itself on the same archive: the same
// output and status, and the files it extracts.
struct RealRow {
  const char* name = "";
  std::string archive{};  // its file name
  std::string toldAs{};   // the name unzip itself is given, in the form it cannot take for options
};
void PrintTo(const RealRow& row, std::ostream* os) { *os << row.name; }

class UnpackrunRealUnzip : public harness::Table<RealRow> {};

TEST_P(UnpackrunRealUnzip, ExtractsAnArchive) {
  const RealRow& c = GetParam();
  const Members members = {{"hello.txt", "hello, world\n"},
                           {"notes.txt", std::string(300, 'n') + "\n"}};
  const fs::path direct = root() / "direct";
  ASSERT_NO_FATAL_FAILURE(makeArchive(root() / "zip", work() / c.archive, members));
  fs::create_directories(direct);
  fs::copy_file(work() / c.archive, direct / c.archive);

  Result r = run("unpackrun", {c.archive});
  const Result itself = unzipItself(direct, c.toldAs);
  ASSERT_TRUE(itself.exited(0));
  EXPECT_TRUE(harness::outcomeIs(r, itself.out, itself.err, 0));
  EXPECT_EQ(r.status, itself.status);
  EXPECT_THAT(r.out, ::testing::HasSubstr("hello.txt"));
  for (const auto& [file, data] : members) EXPECT_EQ(readFile(file), data) << file;
}

INSTANTIATE_TEST_SUITE_P(
    Processes, UnpackrunRealUnzip,
    ::testing::Values(
        RealRow{.name = "plainName", .archive = "archive.zip", .toldAs = "archive.zip"},
        RealRow{.name = "leadingDash", .archive = "-archive.zip", .toldAs = "./-archive.zip"}),
    harness::RowName());

// unzip reads a name that holds a *, ? or [ (one that no \\ escapes) as a pattern: it
// takes the directories before the last "/" as they stand, and matches the file name,
// where *, ? and [ are wildcards and \\ escapes the character after it. In
// a directory holding archives that a wildcard would match, the name of each archive
// below must unpack that archive alone: `x[1].zip` is not x1.zip, nor `x*.zip` all of
// them. unzip's first line names the archive it opened.
struct LiteralRow {
  const char* name = "";
  std::string archive{};  // the name given, and the archive of that name that lies there
};
void PrintTo(const LiteralRow& row, std::ostream* os) { *os << row.name; }

class UnpackrunLiteralNames : public harness::Table<LiteralRow> {};

// The archives of the working directory: archive i holds member<i>.txt, whose text is
// the archive's name.
const std::vector<std::string> lookalikes = {
    "x1.zip",    "x2.zip",      "x[1].zip",      "x*.zip",      "x?.zip",       "x].zip",
    "x[1.zip",   "-x.zip",      "-*.zip",        "k\\z.zip",    "k\\*.zip",     "kz.zip",
    "d1/x1.zip", "d[1]/x1.zip", "d[1]/x[1].zip", "d[1]/kz.zip", "d[1]/k\\z.zip"};
std::string member(size_t i) { return "member" + std::to_string(i) + ".txt"; }

TEST_P(UnpackrunLiteralNames, UnpackTheArchiveOfThatName) {
  const LiteralRow& c = GetParam();
  for (size_t i = 0; i < lookalikes.size(); i++) {
    ASSERT_NO_FATAL_FAILURE(
        makeArchive(root() / "zip", work() / lookalikes[i], {{member(i), lookalikes[i] + "\n"}}));
  }
  const size_t named = static_cast<size_t>(
      std::find(lookalikes.begin(), lookalikes.end(), c.archive) - lookalikes.begin());
  ASSERT_LT(named, lookalikes.size()) << "no archive " << c.archive << " lies there";
  Result r = run("unpackrun", {c.archive});
  const std::string opened = (c.archive[0] == '-' ? "./" : "") + c.archive;
  EXPECT_TRUE(harness::outcomeIs(
      r, ::testing::StartsWith("Archive:  " + opened + "\n extracting: " + member(named) + " "), "",
      0));
  for (size_t i = 0; i < lookalikes.size(); i++) {
    if (i == named)
      EXPECT_EQ(readFile(member(i)), lookalikes[i] + "\n") << member(i);
    else
      EXPECT_FALSE(exists(member(i))) << member(i) << " was unpacked from " << lookalikes[i];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Processes, UnpackrunLiteralNames,
    ::testing::Values(LiteralRow{.name = "bracket", .archive = "x[1].zip"},
                      LiteralRow{.name = "star", .archive = "x*.zip"},
                      LiteralRow{.name = "question", .archive = "x?.zip"},
                      // A "]" with no "[" before it is no wildcard: it is handed over as it is.
                      LiteralRow{.name = "closingBracket", .archive = "x].zip"},
                      LiteralRow{.name = "openBracketAlone", .archive = "x[1.zip"},
                      LiteralRow{.name = "leadingDashAndStar", .archive = "-*.zip"},
                      // A name without a wildcard is no pattern, whatever its \\.
                      LiteralRow{.name = "backslash", .archive = "k\\z.zip"},
                      LiteralRow{.name = "backslashAndStar", .archive = "k\\*.zip"},
                      // unzip takes the directories as they stand, brackets and all, but
                      // then reads the file name as a pattern, \\ included.
                      LiteralRow{.name = "bracketedDirectory", .archive = "d[1]/x1.zip"},
                      LiteralRow{.name = "bracketsInBoth", .archive = "d[1]/x[1].zip"},
                      LiteralRow{.name = "bracketedDirectoryAndBackslash",
                                 .archive = "d[1]/k\\z.zip"}),
    harness::RowName());

// A missing archive whose name holds a wildcard: unzip's own messages show the name as
// it was handed over, in brackets, and its status is the run's.
TEST_F(Unpackrun, NamesAMissingArchiveInBrackets) {
  ASSERT_NO_FATAL_FAILURE(makeArchive(root() / "zip", work() / "nosuch1.zip", {{"a.txt", "a\n"}}));
  Result r = run("unpackrun", {"nosuch[1].zip"});
  EXPECT_TRUE(harness::outcomeIs(r, "",
                                 "unzip:  cannot find or open nosuch[[]1].zip, nosuch[[]1].zip.zip "
                                 "or nosuch[[]1].zip.ZIP.\n\nNo zipfiles found.\n",
                                 9));
  EXPECT_FALSE(exists("a.txt")) << "nosuch1.zip was unpacked";
}

TEST_F(Unpackrun, LeavesAMissingArchiveToUnzip) {
  const fs::path direct = root() / "direct";
  fs::create_directories(direct);
  ASSERT_FALSE(exists("missing.zip"));
  Result r = run("unpackrun", {"missing.zip"});
  const Result itself = unzipItself(direct, "missing.zip");
  ASSERT_TRUE(WIFEXITED(itself.status)) << itself.describe();
  EXPECT_NE(WEXITSTATUS(itself.status), 0) << "unzip itself fails on a missing archive";
  EXPECT_TRUE(harness::outcomeIs(r, itself.out, itself.err, WEXITSTATUS(itself.status)));
  EXPECT_EQ(r.status, itself.status);
}

// No unzip to start: the report is unpackrun's own.
struct MissingRow {
  const char* name = "";
  bool presentButNotExecutable = false;
  int error = 0;
};
void PrintTo(const MissingRow& row, std::ostream* os) { *os << row.name; }

class UnpackrunMissing : public harness::Table<MissingRow> {};

TEST_P(UnpackrunMissing, ReportsExecvpError) {
  const MissingRow& c = GetParam();
  if (c.presentButNotExecutable)
    writeFile(fakeBin() / "unzip", "#!/bin/sh\nexec unzip \"$@\"\n", 0644);
  ASSERT_NO_FATAL_FAILURE(makeArchive(root() / "zip", work() / "archive.zip", {{"a.txt", "a\n"}}));
  Result r = run("unpackrun", {"archive.zip"}, {.path = Search::FakesOnly});
  EXPECT_TRUE(harness::outcomeIs(r, "", harness::perrorLine("execvp error", c.error), 1));
  EXPECT_FALSE(exists("a.txt"));
}

INSTANTIATE_TEST_SUITE_P(Processes, UnpackrunMissing,
                         ::testing::Values(MissingRow{.name = "notOnPath", .error = ENOENT},
                                           MissingRow{.name = "notExecutable",
                                                      .presentButNotExecutable = true,
                                                      .error = EACCES}),
                         harness::RowName());

}  // namespace
