// streamwrite into new and existing files under several creation masks, through each of
// its failures, and with each of its three writes failed by fault injection.
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::Fault;
using harness::Launch;
using harness::Output;
using harness::Result;

const std::string fileText = "hello world\nsum = 13\n";
const std::string stdoutLine = "I write on the standart output \n";
const std::string usage = "usage : ./streamwrite output_file \n";

class Streamwrite : public harness::ProgramTest {
 protected:
  // streamwrite started by a shell that first sets the creation mask.
  Launch underMask(const std::string& mask, std::vector<std::string> args) const {
    Launch launch = start("streamwrite", std::move(args));
    launch.argv.insert(launch.argv.begin(), {"sh", "-c", "umask " + mask + " && exec \"$0\" \"$@\""});
    launch.path = "/bin/sh";
    return launch;
  }
  unsigned modeOf(const std::string& name) const {
    struct stat info {};
    EXPECT_EQ(::stat((work() / name).c_str(), &info), 0);
    return info.st_mode & 07777;
  }
};

// Successful runs, each twice on the same path: the same 21 bytes either way.
struct WriteCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: the file does not exist yet
  std::string mask;
  unsigned mode;                      // the file's mode afterwards
};

class StreamwriteWrites : public Streamwrite, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(StreamwriteWrites, FileHoldsExactlyTheTwoLines) {
  const WriteCase& c = GetParam();
  if (c.before) writeFile("out", *c.before, 0600);
  for (int run = 1; run <= 2; run++) {
    Result r = harness::run(underMask(c.mask, {"out"}));
    EXPECT_EQ(r.out, stdoutLine) << "run " << run;
    EXPECT_EQ(r.err, "") << "run " << run;
    EXPECT_TRUE(r.exited(0)) << "run " << run << ": " << r.describe();
    EXPECT_EQ(readFile("out"), fileText) << "run " << run;
    EXPECT_EQ(modeOf("out"), c.mode) << "run " << run;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, StreamwriteWrites, ::testing::Values(
  WriteCase{"createdUnderUsualMask", std::nullopt, "022", 0644},
  WriteCase{"createdUnderGroupMask", std::nullopt, "027", 0640},
  WriteCase{"createdUnderNoMask", std::nullopt, "000", 0666},
  // An existing file is emptied first and keeps its own mode.
  WriteCase{"hundredBytesReplaced", std::string(99, 'x') + "\n", "022", 0600},
  WriteCase{"longerTextReplaced", "hello world\nsum = 13\nand more after it\n", "000", 0600}),
  harness::RowName());

// Failures: what each stream shows, the status, and the file afterwards.
struct FailCase {
  const char* name;
  std::vector<std::string> args;
  Output output;
  std::optional<Fault> fault;
  std::string out, err;
  std::optional<std::string> file;  // "out" afterwards; nullopt: it does not exist
};

class StreamwriteFails : public Streamwrite, public ::testing::WithParamInterface<FailCase> {};

TEST_P(StreamwriteFails, ReportsWithItsLabel) {
  const FailCase& c = GetParam();
  std::filesystem::create_directory(work() / "folder");
  Launch launch = start("streamwrite", c.args);
  launch.output = c.output;
  launch.fault = c.fault;
  Result r = harness::run(launch);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_TRUE(r.exited(1)) << r.describe();
  EXPECT_EQ(exists("out"), c.file.has_value());
  if (c.file) {
    EXPECT_EQ(readFile("out"), *c.file);
  }
  EXPECT_FALSE(exists("other"));
}

const std::string eio = harness::describeErrno(EIO);

INSTANTIATE_TEST_SUITE_P(Files, StreamwriteFails, ::testing::Values(
  FailCase{"noArgument", {}, Output::Pipe, {}, usage, "", std::nullopt},
  FailCase{"twoArguments", {"out", "other"}, Output::Pipe, {}, usage, "", std::nullopt},
  FailCase{"missingDirectory", {"nowhere/out"}, Output::Pipe, {}, "", harness::perrorLine("open error", ENOENT), std::nullopt},
  FailCase{"directory", {"folder"}, Output::Pipe, {}, "", harness::perrorLine("open error", EISDIR), std::nullopt},
  // The writes only fill the stream's buffer; the device refuses the data at the close.
  FailCase{"fullDevice", {"/dev/full"}, Output::Pipe, {}, stdoutLine, harness::perrorLine("close error", ENOSPC), std::nullopt},
  // Standard output refuses its line only when it is flushed, after the file is complete.
  FailCase{"standardOutputOnFullDevice", {"out"}, Output::DevFull, {}, "", harness::perrorLine("write error", ENOSPC), fileText},
  // With descriptor 1 closed the file is opened as descriptor 1; closing it leaves the
  // standard output stream nothing to write to.
  FailCase{"standardOutputClosed", {"out"}, Output::Closed, {}, "", harness::perrorLine("write error", EBADF), fileText},
  // Each write failed in turn: the program stops there, and the end of the process
  // flushes what the file stream already held.
  FailCase{"firstFileLine", {"out"}, Output::Pipe, Fault{"fprintf", 1, EIO}, "", harness::perrorLine("write error", EIO), ""},
  FailCase{"secondFileLine", {"out"}, Output::Pipe, Fault{"fprintf", 2, EIO}, "", harness::perrorLine("write error", EIO), "hello world\n"},
  FailCase{"standardOutputLine", {"out"}, Output::Pipe, Fault{"fprintf", 3, ENOSPC}, "", harness::perrorLine("write error", ENOSPC), fileText}),
  harness::RowName());

}  // namespace
