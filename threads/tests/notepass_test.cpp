// notepass: its two lines whatever the arguments and wherever they go, and its two
// failure reports.
#include <sys/resource.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::Fault;
using harness::Launch;
using harness::Limit;
using harness::Output;
using harness::Result;

const std::string workerLine = "thread reading msg: main thread writing to msg\n";
const std::string mainLine = "main thread reading msg: thread writing to msg\n";  // nothing of the first note behind it

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
  Output output = Output::Pipe;
  std::vector<Limit> limits = {};
  bool unprivileged = false;
  std::optional<Fault> fault = {};
};

class Notepass : public harness::ProgramTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Notepass, Run) {
  const Case& c = GetParam();
  Launch launch = start("notepass", c.args);
  launch.output = c.output;
  launch.limits = c.limits;
  launch.unprivileged = c.unprivileged;
  launch.fault = c.fault;
  Result r = harness::run(launch);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_TRUE(r.exited(c.status)) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Threads, Notepass, ::testing::Values(
  Case{"noArguments", {}, workerLine + mainLine, "", 0},
  Case{"argumentsIgnored", {"pause", "", "a b", "--help"}, workerLine + mainLine, "", 0},
  Case{"intoAFile", {}, workerLine + mainLine, "", 0, Output::File},
  Case{"onATerminal", {}, workerLine + mainLine, "", 0, Output::Terminal},
  // No thread can be created: nothing on standard output.
  Case{"threadCreateUnderProcessLimit", {}, "", harness::perrorLine("thread create", EAGAIN), 1, Output::Pipe, {{RLIMIT_NPROC, 1}}, true},
  Case{"threadCreateInjected", {}, "", harness::perrorLine("thread create", EPERM), 1, Output::Pipe, {}, false, Fault{"pthread_create", 1, EPERM}},
  // A failed join: the worker's line was printed and is flushed by the exit; the main
  // thread's line is not printed.
  Case{"threadJoinFails", {}, workerLine, harness::perrorLine("thread join", EDEADLK), 1, Output::Pipe, {}, false, Fault{"pthread_join", 1, EDEADLK}},
  Case{"threadJoinFailsOnATerminal", {}, workerLine, harness::perrorLine("thread join", ESRCH), 1, Output::Terminal, {}, false, Fault{"pthread_join", 1, ESRCH}},
  Case{"outputOnDevFull", {}, "", harness::perrorLine("write error", ENOSPC), 1, Output::DevFull},
  Case{"outputClosed", {}, "", harness::perrorLine("write error", EBADF), 1, Output::Closed}),
  harness::RowName());

}  // namespace
