// notepass: its two lines whatever the arguments and wherever they go, and its two
// failure reports.
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::Case;
using harness::Fault;
using harness::Output;
using harness::perrorLine;

const std::string workerLine = "thread reading msg: main thread writing to msg\n";
// Nothing of the longer first note shows behind the worker's.
const std::string mainLine = "main thread reading msg: thread writing to msg\n";

class Notepass : public harness::Table<Case> {};

TEST_P(Notepass, Run) {
  const Case& c = GetParam();
  HARNESS_SKIP_UNLESS_POSSIBLE(c.when);
  const auto began = std::chrono::steady_clock::now();
  harness::Result r = run("notepass", c.args, c.when);
  const auto took = std::chrono::steady_clock::now() - began;
  harness::expectOutcome(r, c.out, c.err, c.status);
  // The join waits exactly as long as the worker runs, a few milliseconds: a sleep in its
  // place takes its whole sleep, and only hopes the worker is done by then.
  harness::expectQuicker(took, std::chrono::milliseconds(500),
                         "the main thread waits for its worker with pthread_join, not by sleeping");
}

const std::vector<Case> runs = {
    {.name = "noArguments", .out = workerLine + mainLine},
    {.name = "argumentsIgnored",
     .args = {"pause", "", "a b", "--help"},
     .out = workerLine + mainLine},
    {.name = "intoAFile", .when = {.output = Output::File}, .out = workerLine + mainLine},
    {.name = "onATerminal", .when = {.output = Output::Terminal}, .out = workerLine + mainLine},
    // No thread can be created: nothing on standard output.
    {.name = "threadCreateUnderProcessLimit",
     .when = {.limits = {{RLIMIT_NPROC, 1}}, .unprivileged = true},
     .err = perrorLine("thread create", EAGAIN),
     .status = 1},
    {.name = "threadCreateInjected",
     .when = {.fault = Fault{.function = "pthread_create", .error = EPERM}},
     .err = perrorLine("thread create", EPERM),
     .status = 1},
    // A failed join: the worker's line was printed and is flushed by the exit; the main
    // thread's line is not printed.
    {.name = "threadJoinFails",
     .when = {.fault = Fault{.function = "pthread_join", .error = EDEADLK}},
     .out = workerLine,
     .err = perrorLine("thread join", EDEADLK),
     .status = 1},
    {.name = "threadJoinFailsOnATerminal",
     .when = {.output = Output::Terminal,
              .fault = Fault{.function = "pthread_join", .error = ESRCH}},
     .out = workerLine,
     .err = perrorLine("thread join", ESRCH),
     .status = 1},
    {.name = "outputOnDevFull",
     .when = {.output = Output::DevFull},
     .err = perrorLine("write error", ENOSPC),
     .status = 1},
    {.name = "outputClosed",
     .when = {.output = Output::Closed},
     .err = perrorLine("write error", EBADF),
     .status = 1},
};

INSTANTIATE_TEST_SUITE_P(Threads, Notepass, ::testing::ValuesIn(runs), harness::RowName());

}  // namespace
