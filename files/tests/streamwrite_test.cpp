// streamwrite into new and existing files under several creation masks, through each of
// its failures, and with each of its three writes failed by fault injection.
#include <cerrno>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using harness::Conditions;
using harness::Fault;
using harness::Output;
using harness::Result;

const std::string fileText = "hello world\nsum = 13\n";
const std::string stdoutLine = "I write on the standart output \n";
const std::string usage = "usage : ./streamwrite output_file \n";

// Successful runs, each twice on the same path: the same 21 bytes either way.
struct WriteRow {
  const char* name = "";
  std::optional<std::string> before{};  // nullopt: the file does not exist yet
  unsigned beforeMode = 0600;           // the existing file's mode
  Conditions when{};
  unsigned mode = 0;  // the file's mode afterwards
};
// The row as a failure names it: its name and its conditions.
void PrintTo(const WriteRow& row, std::ostream* os) {
  *os << row.name << " (" << harness::describe(row.when) << ")";
}

class StreamwriteWrites : public harness::Table<WriteRow> {
 protected:
  // The file's bytes, even where its mode keeps its owner from reading it.
  std::string contentsOf(const std::string& name) const {
    const fs::path file = work() / name;
    const unsigned mode = harness::modeOf(file);
    std::error_code ignored;
    fs::permissions(file, fs::perms::owner_read, fs::perm_options::add, ignored);
    std::string bytes = readFile(name);
    fs::permissions(file, static_cast<fs::perms>(mode), ignored);
    return bytes;
  }
};

TEST_P(StreamwriteWrites, FileHoldsExactlyTheTwoLines) {
  const WriteRow& c = GetParam();
  HARNESS_SKIP_UNLESS_POSSIBLE(c.when);
  if (c.before) writeFile("out", *c.before, c.beforeMode);
  for (int run = 1; run <= 2; run++) {
    Result r = this->run("streamwrite", {"out"}, c.when);
    harness::expectOutcome(r, stdoutLine, "", 0, "run " + std::to_string(run));
    EXPECT_EQ(harness::modeOf(work() / "out"), c.mode) << "run " << run;
    harness::expectText("the file out after run " + std::to_string(run), fileText,
                        contentsOf("out"));
  }
}

const std::vector<WriteRow> writes = {
    {.name = "createdUnderUsualMask", .when = {.umask = 022}, .mode = 0644},
    {.name = "createdUnderGroupMask", .when = {.umask = 027}, .mode = 0640},
    {.name = "createdUnderNoMask", .when = {.umask = 0}, .mode = 0666},
    // An existing file is emptied first and keeps its own mode.
    {.name = "hundredBytesReplaced",
     .before = std::string(99, 'x') + "\n",
     .when = {.umask = 022},
     .mode = 0600},
    {.name = "longerTextReplaced",
     .before = "hello world\nsum = 13\nand more after it\n",
     .when = {.umask = 0},
     .mode = 0600},
    // The stream is opened for writing only: a file its user may write but not read is
    // emptied and written like any other.
    {.name = "writableButNotReadableReplaced",
     .before = std::string(99, 'x') + "\n",
     .beforeMode = 0222,
     .when = {.unprivileged = true},
     .mode = 0222},
};

INSTANTIATE_TEST_SUITE_P(Files, StreamwriteWrites, ::testing::ValuesIn(writes), harness::RowName());

// Failures: what each stream shows, the status, and the file afterwards.
struct FailRow {
  const char* name = "";
  std::vector<std::string> args{};
  Conditions when{};
  harness::Text out = "";
  harness::Text err = "";
  int status = 1;
  std::optional<std::string> file{};  // "out" afterwards; nullopt: it does not exist
};
// The row as a failure names it: its name and its conditions.
void PrintTo(const FailRow& row, std::ostream* os) {
  *os << row.name << " (" << harness::describe(row.when) << ")";
}

class StreamwriteFails : public harness::Table<FailRow> {};

TEST_P(StreamwriteFails, ReportsWithItsLabel) {
  const FailRow& c = GetParam();
  HARNESS_SKIP_UNLESS_POSSIBLE(c.when);
  fs::create_directory(work() / "folder");
  Result r = run("streamwrite", c.args, c.when);
  harness::expectOutcome(r, c.out, c.err, c.status);
  EXPECT_EQ(exists("out"), c.file.has_value());
  if (c.file) {
    harness::expectText("the file out", *c.file, readFile("out"));
  }
  EXPECT_FALSE(exists("other"));
}

const std::vector<FailRow> failures = {
    {.name = "noArgument", .out = usage},
    {.name = "twoArguments", .args = {"out", "other"}, .out = usage},
    {.name = "missingDirectory",
     .args = {"nowhere/out"},
     .err = harness::perrorLine("open error", ENOENT)},
    {.name = "directory", .args = {"folder"}, .err = harness::perrorLine("open error", EISDIR)},
    // The writes only fill the stream's buffer; the device refuses the data at the close.
    {.name = "fullDevice",
     .args = {"/dev/full"},
     .out = stdoutLine,
     .err = harness::perrorLine("close error", ENOSPC)},
    // Standard output refuses its line only when it is flushed, after the file is complete.
    {.name = "standardOutputOnFullDevice",
     .args = {"out"},
     .when = {.output = Output::DevFull},
     .err = harness::perrorLine("write error", ENOSPC),
     .file = fileText},
    // With descriptor 1 closed the file is opened as descriptor 1; closing it leaves the
    // standard output stream nothing to write to.
    {.name = "standardOutputClosed",
     .args = {"out"},
     .when = {.output = Output::Closed},
     .err = harness::perrorLine("write error", EBADF),
     .file = fileText},
    // Each write failed in turn: the program stops there, and the end of the process
    // flushes what the file stream already held.
    {.name = "firstFileLine",
     .args = {"out"},
     .when = {.fault = Fault{.function = "fprintf", .error = EIO}},
     .err = harness::perrorLine("write error", EIO),
     .file = ""},
    {.name = "secondFileLine",
     .args = {"out"},
     .when = {.fault = Fault{.function = "fprintf", .call = 2, .error = EIO}},
     .err = harness::perrorLine("write error", EIO),
     .file = "hello world\n"},
    {.name = "standardOutputLine",
     .args = {"out"},
     .when = {.fault = Fault{.function = "fprintf", .call = 3, .error = ENOSPC}},
     .err = harness::perrorLine("write error", ENOSPC),
     .file = fileText},
};

INSTANTIATE_TEST_SUITE_P(Files, StreamwriteFails, ::testing::ValuesIn(failures),
                         harness::RowName());

}  // namespace
