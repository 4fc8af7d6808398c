// The channel routines on their own: the pause switch over argument vectors, and the
// drain loop over channels whose whole contents wait in the pipe before it starts, so
// that every chunk boundary is known in advance.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel.h"
#include "harness.h"

namespace {

struct PauseCase {
  const char* name;
  std::vector<std::string> argv;  // argument zero included
  bool expected;
};

class PauseSwitch : public ::testing::TestWithParam<PauseCase> {};

TEST_P(PauseSwitch, MatchesOnlyTheExactWordAfterTheProgramName) {
  std::vector<std::string> strings = GetParam().argv;
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  EXPECT_EQ(pauseRequested(static_cast<int>(strings.size()), argv.data()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Channel, PauseSwitch, ::testing::Values(
  PauseCase{"noArguments", {"chantalk"}, false},
  PauseCase{"otherArguments", {"chantalk", "a", "b"}, false},
  PauseCase{"pauseAlone", {"chantalk", "pause"}, true},
  PauseCase{"pauseAmongOthers", {"chantalk", "x", "pause", "y"}, true},
  PauseCase{"pauseLast", {"chantalk", "x", "y", "pause"}, true},
  PauseCase{"pauseTwice", {"chantalk", "pause", "pause"}, true},
  PauseCase{"capitalP", {"chantalk", "Pause"}, false},
  PauseCase{"fourLetters", {"chantalk", "paus"}, false},
  PauseCase{"sixLetters", {"chantalk", "pauses"}, false},
  PauseCase{"trailingBlank", {"chantalk", "pause "}, false},
  PauseCase{"emptyArgument", {"chantalk", ""}, false},
  PauseCase{"programNamedPause", {"pause"}, false},
  PauseCase{"emptyVector", {}, false}),
  harness::RowName());

struct Drained {
  std::string out, err;
  int status = 0;
};

// Runs drainChannel in a child process on a pipe that already holds `bytes` and whose
// writing end is closed, with the child's standard output captured.
Drained drain(const std::string& bytes, bool readable = true) {
  int data[2], capture[2], errors[2];
  if (pipe(data) != 0 || pipe(capture) != 0 || pipe(errors) != 0) ADD_FAILURE() << "pipe";
  EXPECT_LE(bytes.size(), 65536u) << "must fit the pipe before the drain starts";
  EXPECT_EQ(write(data[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(data[1]);
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    dup2(capture[1], STDOUT_FILENO);
    dup2(errors[1], STDERR_FILENO);
    // A descriptor open only for writing: reading it fails with EBADF.
    int fd = readable ? data[0] : open("/dev/null", O_WRONLY);
    drainChannel(fd, parentReport);
    fflush(stdout);
    _exit(0);
  }
  close(data[0]);
  close(capture[1]);
  close(errors[1]);
  Drained result;
  char buf[4096];
  ssize_t n;
  while ((n = read(capture[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
  while ((n = read(errors[0], buf, sizeof buf)) > 0) result.err.append(buf, static_cast<size_t>(n));
  close(capture[0]);
  close(errors[0]);
  waitpid(child, &result.status, 0);
  return result;
}

std::string report(const std::string& text) { return "parent received [" + text + "]\n"; }

struct DrainCase {
  const char* name;
  std::string input;
  std::string out;
};

class Drain : public ::testing::TestWithParam<DrainCase> {};

TEST_P(Drain, ReportsEachChunkOfAtMost255Bytes) {
  Drained d = drain(GetParam().input);
  EXPECT_EQ(d.out, GetParam().out);
  EXPECT_EQ(d.err, "");
  EXPECT_TRUE(WIFEXITED(d.status) && WEXITSTATUS(d.status) == 0);
}

const std::string bytes255 = std::string(254, 'a') + "\n";
const std::string bytes600 = std::string(300, 'b') + "\n" + std::string(299, 'c');

INSTANTIATE_TEST_SUITE_P(Channel, Drain, ::testing::Values(
  DrainCase{"endsAtOnce", "", ""},
  DrainCase{"oneMessage", std::string(childFirst), "parent received [first message from child to parent\n]\n"},
  DrainCase{"exactly255Bytes", bytes255, report(bytes255)},
  DrainCase{"256Bytes", bytes255 + "z", report(bytes255) + report("z")},
  DrainCase{"600BytesSplitMidLine", bytes600,
            report(bytes600.substr(0, 255)) + report(bytes600.substr(255, 255)) + report(bytes600.substr(510))},
  // Only the text before the zero byte of a chunk shows; the next chunk is reported whole.
  DrainCase{"zeroByte", std::string(254, 'x') + std::string("\0hidden", 7),
            report(std::string(254, 'x')) + report("hidden")}),
  harness::RowName());

TEST(Drain, FailedReadIsReportedAndEndsTheProcess) {
  Drained d = drain("never read", false);
  EXPECT_EQ(d.out, "");
  EXPECT_EQ(d.err, harness::perrorLine("read", EBADF));
  EXPECT_TRUE(WIFEXITED(d.status) && WEXITSTATUS(d.status) == 1);
}

}  // namespace
