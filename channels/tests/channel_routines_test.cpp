// The channel routines on their own: the pause switch over argument vectors, and the
// drain loop over channels whose whole contents wait in them before it starts, so that
// every chunk boundary is known in advance.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel.h"
#include "harness.h"
#include "reports.h"

namespace {

using reports::line;

struct PauseCase {
  const char* name = "";
  std::vector<std::string> argv{};  // argument zero included
  bool expected = false;
};
void PrintTo(const PauseCase& row, std::ostream* os) { *os << row.name; }

class PauseSwitch : public ::testing::TestWithParam<PauseCase> {};

TEST_P(PauseSwitch, MatchesOnlyTheExactWordAfterTheProgramName) {
  std::vector<std::string> strings = GetParam().argv;
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  EXPECT_EQ(pauseRequested(static_cast<int>(strings.size()), argv.data()), GetParam().expected);
}

const std::vector<PauseCase> pauseCases = {
    {.name = "noArguments", .argv = {"chantalk"}},
    {.name = "otherArguments", .argv = {"chantalk", "a", "b"}},
    {.name = "pauseAlone", .argv = {"chantalk", "pause"}, .expected = true},
    {.name = "pauseAmongOthers", .argv = {"chantalk", "x", "pause", "y"}, .expected = true},
    {.name = "pauseLast", .argv = {"chantalk", "x", "y", "pause"}, .expected = true},
    {.name = "pauseTwice", .argv = {"chantalk", "pause", "pause"}, .expected = true},
    {.name = "capitalP", .argv = {"chantalk", "Pause"}},
    {.name = "fourLetters", .argv = {"chantalk", "paus"}},
    {.name = "sixLetters", .argv = {"chantalk", "pauses"}},
    {.name = "trailingBlank", .argv = {"chantalk", "pause "}},
    {.name = "emptyArgument", .argv = {"chantalk", ""}},
    {.name = "programNamedPause", .argv = {"pause"}},
    {.name = "emptyVector", .argv = {}},
};

INSTANTIATE_TEST_SUITE_P(Channel, PauseSwitch, ::testing::ValuesIn(pauseCases), harness::RowName());

// What a failed call of the test itself was, for the message that stops the test.
std::string failed(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// Runs drainChannel(fd, parentReport) in a child process whose standard output and error
// are pipes, as a program's are when its output is redirected, and collects its output,
// its error text and its wait status. Closes `fd` in this process.
void drainInChild(int fd, harness::Result& result) {
  int capture[2], errors[2];
  ASSERT_EQ(pipe(capture), 0) << failed("pipe");
  ASSERT_EQ(pipe(errors), 0) << failed("pipe");
  fflush(stdout);
  const pid_t child = fork();
  ASSERT_NE(child, -1) << failed("fork");
  if (child == 0) {
    dup2(capture[1], STDOUT_FILENO);
    dup2(errors[1], STDERR_FILENO);
    close(capture[0]), close(capture[1]), close(errors[0]), close(errors[1]);
    // Fully buffered, as a program's standard output into a pipe is, whatever the test
    // process's own standard output made of it.
    setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    drainChannel(fd, parentReport);
    fflush(stdout);
    _exit(0);
  }
  close(fd);
  close(capture[1]);
  close(errors[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(capture[0], buf, sizeof buf)) > 0)
    result.out.append(buf, static_cast<size_t>(n));
  while ((n = read(errors[0], buf, sizeof buf)) > 0) result.err.append(buf, static_cast<size_t>(n));
  close(capture[0]);
  close(errors[0]);
  ASSERT_EQ(waitpid(child, &result.status, 0), child) << failed("waitpid");
}

// The reading end of a pipe that already holds `bytes` and whose writing end is closed.
void pipeHolding(const std::string& bytes, int& fd) {
  // The helper's own precondition: the bytes must fit the pipe before anyone reads it.
  ASSERT_LE(bytes.size(), 65536u) << "must fit the pipe before the drain starts";
  int data[2];
  ASSERT_EQ(pipe(data), 0) << failed("pipe");
  EXPECT_EQ(write(data[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(data[1]);
  fd = data[0];
}

struct DrainCase {
  const char* name = "";
  std::string input{};
  std::string out{};
};
void PrintTo(const DrainCase& row, std::ostream* os) { *os << row.name; }

class Drain : public ::testing::TestWithParam<DrainCase> {};

TEST_P(Drain, ReportsEachChunkOfAtMost255Bytes) {
  const DrainCase& c = GetParam();
  int fd = -1;
  ASSERT_NO_FATAL_FAILURE(pipeHolding(c.input, fd));
  harness::Result d;
  ASSERT_NO_FATAL_FAILURE(drainInChild(fd, d));
  harness::expectOutcome(d, c.out, "", 0);
}

const std::string bytes255 = std::string(254, 'a') + "\n";
const std::string bytes600 = std::string(300, 'b') + "\n" + std::string(299, 'c');

const std::vector<DrainCase> drainCases = {
    {.name = "endsAtOnce", .input = "", .out = ""},
    {.name = "oneMessage",
     .input = std::string(childFirst),
     .out = "parent received [first message from child to parent\n]\n"},
    {.name = "exactly255Bytes", .input = bytes255, .out = line("parent", bytes255)},
    {.name = "256Bytes",
     .input = bytes255 + "z",
     .out = line("parent", bytes255) + line("parent", "z")},
    {.name = "600BytesSplitMidLine",
     .input = bytes600,
     .out = line("parent", bytes600.substr(0, 255)) + line("parent", bytes600.substr(255, 255)) +
            line("parent", bytes600.substr(510))},
    // Only the text before the zero byte of a chunk shows; the next chunk is reported whole.
    {.name = "zeroByte",
     .input = std::string(254, 'x') + std::string("\0hidden", 7),
     .out = line("parent", std::string(254, 'x')) + line("parent", "hidden")},
};

INSTANTIATE_TEST_SUITE_P(Channel, Drain, ::testing::ValuesIn(drainCases), harness::RowName());

TEST(Drain, FailedReadIsReportedAndEndsTheProcess) {
  // A descriptor open only for writing: reading it fails with EBADF.
  const int fd = open("/dev/null", O_WRONLY);
  ASSERT_NE(fd, -1) << failed("open");
  harness::Result d;
  ASSERT_NO_FATAL_FAILURE(drainInChild(fd, d));
  harness::expectOutcome(d, "", harness::perrorLine("read", EBADF), 1);
}

// A read that fails after a chunk has arrived: the report of that chunk, still in the
// output buffer, comes out as the process ends. The failure is a real one: a socket whose
// peer closed with data of ours unread gives the data it holds, then ECONNRESET.
TEST(Drain, ReportsPrintedBeforeAFailedReadStillAppear) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0) << failed("socketpair");
  ASSERT_EQ(write(ends[0], "unread", 6), 6) << failed("write");
  ASSERT_EQ(write(ends[1], childFirst.data(), childFirst.size()),
            static_cast<ssize_t>(childFirst.size()))
      << failed("write");
  close(ends[1]);
  harness::Result d;
  ASSERT_NO_FATAL_FAILURE(drainInChild(ends[0], d));
  harness::expectOutcome(d, line("parent", childFirst), harness::perrorLine("read", ECONNRESET), 1);
}

}  // namespace
