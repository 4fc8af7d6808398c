// The harness tested on known programs: the fault shim fails exactly the call it is asked
// to fail, each kind of standard input and output reaches the program as described, each
// run condition takes effect, and the runner itself reports hung programs and processes
// left behind.
#include "harness.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest-spi.h>

#include "runtree.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using harness::Conditions;
using harness::Fault;
using harness::Input;
using harness::Launch;
using harness::Output;
using harness::Result;
using harness::Search;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the probe prints when nothing fails, one group of lines per process.
std::string probeCalls(const std::string& who) {
  return who + " read 4\n" + who + " read 4\n" + who + " write 6\n" + who + " dup2 9\n" + who +
         " pthread_create 0\n" + who + " pthread_join 0\n";
}

Launch probe(std::vector<std::string> args = {}, Conditions when = {}) {
  Launch launch;
  launch.path = harness::tool("faultprobe");
  launch.argv = {"faultprobe"};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.when = std::move(when);
  return launch;
}

struct ShimCase {
  const char* name;
  Fault fault;
  // The undisturbed output with each `from` replaced by `to`, unless `out` is given.
  std::vector<std::pair<std::string, std::string>> changes = {};
  std::string out = "";
  std::string err = "abcdefabcdef";
};
void PrintTo(const ShimCase& row, std::ostream* os) { *os << row.name; }

class FaultShim : public harness::Table<ShimCase> {};

TEST_P(FaultShim, FailsExactlyTheChosenCall) {
  const ShimCase& c = GetParam();
  HARNESS_SKIP_UNLESS_POSSIBLE(Conditions{.fault = c.fault});
  std::string expected = c.out;
  if (expected.empty()) {
    expected = probeCalls("parent") + probeCalls("child") + "parent waitpid 0\n";
    for (const auto& [from, to] : c.changes) {
      const size_t at = expected.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      expected.replace(at, from.size(), to);
    }
  }
  Result r = harness::run(probe({}, {.fault = c.fault}));
  EXPECT_TRUE(harness::outcomeIs(r, expected, c.err, 0));
}

const std::string eio = harness::describeErrno(EIO);

INSTANTIATE_TEST_SUITE_P(
    Harness, FaultShim,
    ::testing::Values(
        ShimCase{.name = "nothing", .fault = Fault{.function = "none", .shim = true}},
        // Counted per process: the second read fails in the parent and again in the child.
        ShimCase{.name = "secondReadAnywhere",
                 .fault = Fault{.function = "read", .call = 2, .error = EIO, .shim = true},
                 .changes = {{"read 4\nparent write", "read -1 " + eio + "\nparent write"},
                             {"read 4\nchild write", "read -1 " + eio + "\nchild write"}}},
        ShimCase{.name = "firstReadOfChild",
                 .fault = Fault{.function = "read", .error = EIO, .process = "child", .shim = true},
                 .changes = {{"child read 4", "child read -1 " + eio}}},
        ShimCase{
            .name = "shortWriteOfParent",
            .fault = Fault{.function = "write", .process = "parent", .shortCount = 2, .shim = true},
            .changes = {{"parent write 6", "parent write 2"}},
            .err = "ababcdef"},
        ShimCase{
            .name = "dup2",
            .fault = Fault{.function = "dup2", .error = EBADF, .process = "parent", .shim = true},
            .changes = {{"parent dup2 9", "parent dup2 -1 " + harness::describeErrno(EBADF)}}},
        ShimCase{.name = "threadCreate",
                 .fault = Fault{.function = "pthread_create",
                                .error = EAGAIN,
                                .process = "child",
                                .shim = true},
                 .out = probeCalls("parent") +
                        "child read 4\nchild read 4\nchild write 6\nchild dup2 9\nchild "
                        "pthread_create -1 " +
                        harness::describeErrno(EAGAIN) + "\nparent waitpid 0\n"},
        ShimCase{.name = "threadJoin",
                 .fault = Fault{.function = "pthread_join", .error = EDEADLK, .shim = true},
                 .changes = {{"parent pthread_join 0",
                              "parent pthread_join -1 " + harness::describeErrno(EDEADLK)},
                             {"child pthread_join 0",
                              "child pthread_join -1 " + harness::describeErrno(EDEADLK)}}},
        ShimCase{
            .name = "fork",
            .fault = Fault{.function = "fork", .error = EAGAIN, .shim = true},
            .out = probeCalls("parent") + "parent fork -1 " + harness::describeErrno(EAGAIN) + "\n",
            .err = "abcdef"},
        ShimCase{.name = "waitpid",
                 .fault = Fault{.function = "waitpid", .error = EINTR, .shim = true},
                 .changes = {{"parent waitpid 0",
                              "parent waitpid -1 " + harness::describeErrno(EINTR)}}}),
    harness::RowName());

// A setting the shim cannot use stops the process before its main runs, with status 2;
// FAULT_ERRNO left out fails the call with EIO, never with "Success".
struct SettingCase {
  const char* name;
  std::map<std::string, std::string> env;  // settings beside FAULT_FUNCTION=fork
  std::string out = "";
  std::string err;
  int status = 2;
};
void PrintTo(const SettingCase& row, std::ostream* os) { *os << row.name; }

class ShimSettings : public harness::Table<SettingCase> {};

TEST_P(ShimSettings, AreRefusedUnlessUsable) {
  const SettingCase& c = GetParam();
  const Conditions when{.fault = Fault{.function = "fork", .shim = true}};
  HARNESS_SKIP_UNLESS_POSSIBLE(when);
  writeFile("counts", "");
  ASSERT_EQ(::mkfifo((work() / "fifo").c_str(), 0644), 0);
  fs::create_directory(work() / "directory");
  Launch launch = probe({}, when);
  launch.cwd = work();
  launch.env = c.env;
  launch.timeout = 3s;  // a FIFO's open would wait for a reader that never comes
  EXPECT_TRUE(harness::outcomeIs(harness::run(launch), c.out, c.err, c.status));
}

std::string refusedErrno(const std::string& value) {
  return "faultshim: FAULT_ERRNO=" + value +
         " names no error: give its number or name, such as 5 or EIO\n";
}
std::string refusedCounts(const std::string& value) {
  return "faultshim: FAULT_COUNTS=" + value + " is not a regular file\n";
}

INSTANTIATE_TEST_SUITE_P(
    Harness, ShimSettings,
    ::testing::Values(
        SettingCase{.name = "errnoLeftOut",
                    .env = {},
                    .out = probeCalls("parent") + "parent fork -1 " + eio + "\n",
                    .err = "abcdef",
                    .status = 0},
        SettingCase{
            .name = "errnoByNumber",
            .env = {{"FAULT_ERRNO", std::to_string(EBUSY)}},
            .out = probeCalls("parent") + "parent fork -1 " + harness::describeErrno(EBUSY) + "\n",
            .err = "abcdef",
            .status = 0},
        SettingCase{.name = "errnoWord",
                    .env = {{"FAULT_ERRNO", "garbage"}},
                    .err = refusedErrno("garbage")},
        SettingCase{.name = "errnoZero", .env = {{"FAULT_ERRNO", "0"}}, .err = refusedErrno("0")},
        SettingCase{.name = "errnoEmpty", .env = {{"FAULT_ERRNO", ""}}, .err = refusedErrno("")},
        SettingCase{
            .name = "errnoNegative", .env = {{"FAULT_ERRNO", "-5"}}, .err = refusedErrno("-5")},
        SettingCase{
            .name = "errnoTrailingWord", .env = {{"FAULT_ERRNO", "5x"}}, .err = refusedErrno("5x")},
        SettingCase{.name = "errnoNoSuchNumber",
                    .env = {{"FAULT_ERRNO", "4000"}},
                    .err = refusedErrno("4000")},
        SettingCase{.name = "countsInAFifo",
                    .env = {{"FAULT_COUNTS", "fifo"}},
                    .err = refusedCounts("fifo")},
        SettingCase{.name = "countsInADirectory",
                    .env = {{"FAULT_COUNTS", "directory"}},
                    .err = refusedCounts("directory")},
        SettingCase{.name = "countsInAMissingFile",
                    .env = {{"FAULT_COUNTS", "missing"}},
                    .err = refusedCounts("missing")}),
    harness::RowName());

// A counts file that something else replaces by a FIFO while the process runs is opened
// without waiting at its end, and reported; the run keeps its status. bash is the started
// process here, because it ends through exit(), which runs the shim's last step; it hands
// its children the environment it started with, so the script takes the shim out first.
using ShimCounts = harness::ProgramTest;

TEST_F(ShimCounts, DoNotWaitOnAFileTurnedFifo) {
  const Conditions when{.fault = Fault{.function = "none", .shim = true}};
  HARNESS_SKIP_UNLESS_POSSIBLE(when);
  writeFile("counts", "");
  Launch launch;
  launch.path = "/bin/bash";
  launch.argv = {"bash", "-c", "unset LD_PRELOAD; rm counts && mkfifo counts; exit 3"};
  launch.cwd = work();
  launch.when = when;
  launch.env = {{"FAULT_COUNTS", "counts"}};
  launch.timeout = 3s;
  EXPECT_TRUE(harness::outcomeIs(harness::run(launch), "", refusedCounts("counts"), 3));
}

// A wait status can be made to say that the signalled child left a core image, without
// the machine having to write one.
TEST(Shim, MarksACoreImageInTheWaitStatus) {
  for (bool marked : {false, true}) {
    Conditions when;
    if (marked) when.fault = Fault{.function = "waitpid", .coreImage = true, .shim = true};
    HARNESS_SKIP_UNLESS_POSSIBLE(when);
    Result r = harness::run(probe({"signalled"}, when));
    EXPECT_TRUE(
        harness::outcomeIs(r, "signal 15, core image " + std::to_string(marked) + "\n", "", 0));
  }
}

// The started process's calls are counted, its children's are not.
TEST(Shim, CountsTheCallsOfTheStartedProcess) {
  const Conditions when{.countCalls = true};
  HARNESS_SKIP_UNLESS_POSSIBLE(when);
  Result r = harness::run(probe({}, when));
  EXPECT_TRUE(r.exited(0));
  EXPECT_EQ(r.calls, (std::map<std::string, int>{{"read", 2},
                                                 {"write", 1},
                                                 {"dup2", 1},
                                                 {"close", 1},
                                                 {"pthread_create", 1},
                                                 {"pthread_join", 1},
                                                 {"fork", 1},
                                                 {"waitpid", 1}}));
}

// The fake command records how it was started; run directly, it shows what the runner
// gave it as descriptors 0, 1 and 2.
struct StreamCase {
  const char* name;
  Input input;
  Output output;
  std::string fd0, fd1;  // how what each descriptor refers to begins ("" when closed)
};
void PrintTo(const StreamCase& row, std::ostream* os) { *os << row.name; }

class Streams : public harness::Table<StreamCase> {};

TEST_P(Streams, ReachTheProgramAsAsked) {
  const StreamCase& c = GetParam();
  installFake("probe", "none");
  Launch launch;
  launch.path = (fakeBin() / "probe").string();
  launch.argv = {"probe", "", "two words"};
  launch.cwd = work();
  launch.when = {.input = c.input, .output = c.output};
  Result r = harness::run(launch);
  ASSERT_TRUE(r.exited(0));

  const std::optional<harness::FakeRun> seen = fakeRun("probe");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->argv, (std::vector<std::string>{"probe", "", "two words"}));
  std::map<int, std::string> fds = seen->fds;
  for (const auto& [fd, begins] : {std::pair{0, c.fd0}, std::pair{1, c.fd1}}) {
    if (begins.empty()) {
      EXPECT_EQ(fds.count(fd), 0u) << "descriptor " << fd << " is closed";
    } else {
      EXPECT_THAT(fds[fd], StartsWith(begins)) << "descriptor " << fd;
    }
  }
  EXPECT_THAT(fds[2], StartsWith("pipe:"));
  fds.erase(0), fds.erase(1), fds.erase(2);
  EXPECT_TRUE(fds.empty()) << "no descriptor beyond the standard three";
}

INSTANTIATE_TEST_SUITE_P(
    Harness, Streams,
    ::testing::Values(StreamCase{"pipes", Input::Bytes, Output::Pipe, "pipe:", "pipe:"},
                      StreamCase{"repeatedInputAndBrokenPipe", Input::Repeated, Output::BrokenPipe,
                                 "pipe:", "pipe:"},
                      StreamCase{"closed", Input::Closed, Output::Closed, "", ""},
                      StreamCase{"devFull", Input::Bytes, Output::DevFull, "pipe:", "/dev/full"},
                      StreamCase{"terminal", Input::Terminal, Output::Terminal, "/dev/pts/",
                                 "/dev/pts/"}),
    harness::RowName());

using Runner = harness::ProgramTest;

TEST_F(Runner, GivesTheWorkingDirectoryAsInputAndAFileAsOutput) {
  installFake("probe", "none");
  Launch launch;
  launch.path = (fakeBin() / "probe").string();
  launch.argv = {"probe"};
  launch.cwd = work();
  launch.when = {.input = Input::Directory, .output = Output::File};
  Result r = harness::run(launch);
  ASSERT_TRUE(r.exited(0));
  const std::optional<harness::FakeRun> seen = fakeRun("probe");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->fds.at(0), std::filesystem::canonical(work()).string());
  EXPECT_THAT(seen->fds.at(1), StartsWith("/memfd:stdout"));
}

Launch shell(const std::string& script, Conditions when = {}) {
  Launch launch;
  launch.path = "/bin/sh";
  launch.argv = {"sh", "-c", script};
  launch.when = std::move(when);
  return launch;
}

TEST_F(Runner, CapturesOutputErrorAndStatusApart) {
  const std::string input = std::string(200000, 'x') + std::string(1, '\0') + "end";
  Result r = harness::run(shell("cat; printf 'to err' >&2; exit 3", {.stdinBytes = input}));
  EXPECT_TRUE(harness::outcomeIs(r, input, "to err", 3));
}

// The same input again and again, until the reader stops: here after 100000 bytes.
TEST_F(Runner, RepeatsTheInputUntilTheProgramStopsReading) {
  Result r = harness::run(
      shell("head -c 100000 | tr -d b | wc -c", {.input = Input::Repeated, .stdinBytes = "ab"}));
  EXPECT_TRUE(harness::outcomeIs(r, "50000\n", "", 0));
}

TEST_F(Runner, GivesAPipeWithoutAReader) {
  Result r = harness::run(shell("echo lost; echo status $? >&2",
                                {.output = Output::BrokenPipe, .ignoreSigpipe = true}));
  EXPECT_TRUE(harness::outcomeIs(r, "", HasSubstr("status 1"), 0));
  EXPECT_TRUE(harness::run(shell("echo lost", {.output = Output::BrokenPipe})).signalled(SIGPIPE));
}

TEST_F(Runner, SetsTheCreationMaskAndThePath) {
  EXPECT_TRUE(harness::outcomeIs(harness::run(shell("umask", {.umask = 027})), "0027\n", "", 0));
  for (auto [search, path] : std::vector<std::pair<Search, std::string>>{
           {Search::System, "PATH=" + std::string(harness::systemPath) + "\n"},
           {Search::FakesFirst,
            "PATH=" + fakeBin().string() + ":" + std::string(harness::systemPath) + "\n"},
           {Search::FakesOnly, "PATH=" + fakeBin().string() + "\n"},
           {Search::None, ""}}) {
    Launch launch;
    launch.path = "/usr/bin/env";
    launch.argv = {"env"};
    launch.fakeBin = fakeBin();
    launch.when.path = search;
    // The sanitizers' options, where the tests run with them, come after these two.
    const Result r = harness::run(launch);
    EXPECT_THAT(r.out, StartsWith("LC_ALL=C\n" + path));
    if (path.empty()) {
      EXPECT_THAT(r.out, ::testing::Not(HasSubstr("PATH=")));
    }
    EXPECT_TRUE(r.exited(0));
  }
}

TEST_F(Runner, TypesOnATerminal) {
  Launch launch = shell("test -t 0 && test -t 1 && echo terminal; read line; echo \"got $line\"",
                        {.input = Input::Terminal, .output = Output::Terminal});
  launch.during = [](harness::Session& s) {
    ASSERT_TRUE(s.waitForOutput("terminal\n", 5s));
    s.send("typed\n");
  };
  EXPECT_TRUE(harness::outcomeIs(harness::run(launch), "terminal\ngot typed\n", "", 0));
}

TEST_F(Runner, ReportsAndKillsAProgramThatHangs) {
  Launch launch = shell("sleep 30");
  launch.timeout = 300ms;
  Result r;
  EXPECT_NONFATAL_FAILURE(r = harness::run(launch), "did not end within 300 ms");
  EXPECT_TRUE(r.timedOut);
  EXPECT_TRUE(r.signalled(SIGKILL));
}

// A program that floods its output is stopped once the run holds outputLimit bytes of it,
// on either stream or both together, or into a file, and the run says its output was cut.
TEST_F(Runner, StopsAProgramThatFloodsItsOutputAndCutsIt) {
  for (const auto& [command, output] :
       std::vector<std::pair<std::string, Output>>{{"yes", Output::Pipe},
                                                   {"yes >&2", Output::Pipe},
                                                   {"yes & yes >&2", Output::Pipe},
                                                   {"yes", Output::File}}) {
    Result r;
    EXPECT_NONFATAL_FAILURE(r = harness::run(shell(command, {.output = output})),
                            "wrote more than 16 MiB of output; it was stopped there");
    EXPECT_TRUE(r.outputCut) << command;
    EXPECT_EQ(r.out.size() + r.err.size(), harness::outputLimit) << command;
    EXPECT_TRUE(r.signalled(SIGKILL)) << command;
    EXPECT_THAT(r.describe(), StartsWith("output cut, ")) << command;
  }
}

TEST_F(Runner, ReportsProcessesLeftBehind) {
  Result r;
  EXPECT_NONFATAL_FAILURE(r = harness::run(shell("sleep 30 >/dev/null 2>&1 & exit 0")),
                          "left processes running");
  EXPECT_TRUE(r.leftBehind);
  EXPECT_TRUE(r.exited(0));
}

// The processes whose environment holds exactly `entry` ("NAME=VALUE").
std::vector<pid_t> carrying(const std::string& entry) {
  std::vector<pid_t> found;
  for (const auto& process : fs::directory_iterator("/proc")) {
    const std::string name = process.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(process.path() / "environ", std::ios::binary);
    for (std::string variable; std::getline(in, variable, '\0');)
      if (variable == entry) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// Nothing of a run is left once it has returned: no process carries its mark, and its
// cgroup, where it had one, is gone (a cgroup is removed only once it holds no process).
::testing::AssertionResult nothingLeftOf(const Result& r) {
  const std::vector<pid_t> left = carrying(r.mark);
  if (r.mark.empty()) return ::testing::AssertionFailure() << "the run has no mark";
  if (!left.empty())
    return ::testing::AssertionFailure() << left.size() << " processes still carry " << r.mark
                                         << ", the first pid " << left.front();
  if (!r.cgroup.empty() && fs::exists(r.cgroup))
    return ::testing::AssertionFailure() << "the run's cgroup " << r.cgroup << " is still there";
  return ::testing::AssertionSuccess();
}

// Whatever a run starts ends with it, whatever session or process group it makes and
// whether it keeps the run's mark: a program that leaves it running is reported, one that
// hangs is stopped at its time limit, and nothing of either is left. `script` gives its
// command a session of its own; `env -i` starts one without the mark.
struct ContainCase {
  const char* name;
  std::string script;
  bool hangs;                // past the time limit; else it ends and leaves the rest behind
  std::string blocked = "";  // where it hangs: what the description of the run names
};
void PrintTo(const ContainCase& row, std::ostream* os) { *os << row.name; }

class Contains : public harness::Table<ContainCase> {};

TEST_P(Contains, EverythingARunStartedEndsWithIt) {
  const ContainCase& c = GetParam();
  Launch launch = shell(c.script);
  launch.cwd = work();
  launch.timeout = 1500ms;
  Result r;
  EXPECT_NONFATAL_FAILURE(r = harness::run(launch),
                          c.hangs ? "did not end within" : "left processes running");
  EXPECT_TRUE(nothingLeftOf(r));
  EXPECT_EQ(r.timedOut, c.hangs);
  EXPECT_EQ(r.leftBehind, !c.hangs);
  if (c.hangs) {
    EXPECT_TRUE(r.signalled(SIGKILL)) << r.describe();
    EXPECT_THAT(r.describe(), HasSubstr(c.blocked));
  } else {
    EXPECT_TRUE(r.exited(0)) << r.describe();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Harness, Contains,
    ::testing::Values(
        ContainCase{.name = "scriptHangs",
                    .script = "script -qec 'sleep 600' /dev/null",
                    .hangs = true,
                    .blocked = "(sleep): in clock_nanosleep"},
        // As strace does, the command stays when script's terminal hangs up.
        ContainCase{.name = "scriptLeftRunning",
                    .script = "script -qec \"trap '' HUP; sleep 600\" /dev/null </dev/null "
                              ">/dev/null 2>&1 &",
                    .hangs = false},
        ContainCase{.name = "setsidThenForkLeftRunning",
                    .script = "setsid sh -c 'sleep 600 &' </dev/null >/dev/null 2>&1",
                    .hangs = false},
        ContainCase{.name = "setsidThenForkHangs",
                    .script = "setsid sh -c 'sleep 600 & wait' 2>&1 | cat",
                    .hangs = true,
                    .blocked = "(cat): in read on descriptor 0, pipe:["},
        ContainCase{.name = "withoutTheMarkLeftRunning",
                    .script = "env -i /bin/sleep 600 </dev/null >/dev/null 2>&1 &",
                    .hangs = false},
        ContainCase{.name = "withoutTheMarkInASessionLeftRunning",
                    .script = "setsid env -i /bin/sh -c '/bin/sleep 600 &' </dev/null >/dev/null "
                              "2>&1",
                    .hangs = false},
        ContainCase{.name = "stoppedLeftBehind",
                    .script = "sh -c 'kill -STOP $$' </dev/null >/dev/null 2>&1 &",
                    .hangs = false}),
    harness::RowName());

// A run that hangs names the call that each of its processes was blocked in, as the
// kernel shows it in /proc/PID/syscall, with the descriptor it read or wrote.
TEST_F(Runner, NamesWhatEachProcessOfAHungRunWasBlockedIn) {
  Launch launch = shell("sleep 600 | cat; echo never");
  launch.cwd = work();
  launch.timeout = 500ms;
  Result r;
  EXPECT_NONFATAL_FAILURE(r = harness::run(launch), "(cat): in read on descriptor 0, pipe:[");
  EXPECT_THAT(r.blockedIn, HasSubstr("(sleep): in clock_nanosleep\n"));
  EXPECT_THAT(r.blockedIn, HasSubstr("(cat): in read on descriptor 0, pipe:["));
  EXPECT_THAT(r.blockedIn, HasSubstr("(sh): in wait4 for any child\n"));
  EXPECT_THAT(r.describe(), HasSubstr("at the time limit:\n  pid "));
  EXPECT_TRUE(nothingLeftOf(r));
}

TEST(SystemCalls, AreNamedByTheirNumberOnX8664) {
  EXPECT_EQ(harness::tree::systemCallName(0), "read");
  EXPECT_EQ(harness::tree::systemCallName(1), "write");
  EXPECT_EQ(harness::tree::systemCallName(61), "wait4");
  EXPECT_EQ(harness::tree::systemCallName(230), "clock_nanosleep");
  EXPECT_EQ(harness::tree::systemCallName(435), "clone3");
  EXPECT_EQ(harness::tree::systemCallName(100000), "system call 100000");
}

// A row of the programs has bounds that fit it: a file of at most 64 MiB, and an address
// space of 4 GiB where it sets none itself (none at all on a sanitizer build); its
// temporary files go into the test's own directory. sh's ulimit counts a file's size in
// blocks of 512 bytes, the address space in KiB.
TEST_F(Runner, GivesARowOfTheProgramsItsBounds) {
  auto limitsIn = [&](harness::Conditions when) {
    Launch launch = this->launch("greeter", {}, std::move(when));
    launch.path = "/bin/sh";
    launch.argv = {"sh", "-c", "ulimit -f; ulimit -v; echo \"$TMPDIR\""};
    return harness::run(launch);
  };
  const std::string space = harness::sanitized ? "unlimited" : std::to_string(4 << 20);
  EXPECT_TRUE(harness::outcomeIs(
      limitsIn({}), std::to_string(128 << 10) + "\n" + space + "\n" + scratch().string() + "\n", "",
      0));
  if (!harness::sanitized) {
    EXPECT_TRUE(harness::outcomeIs(limitsIn({.limits = {{RLIMIT_AS, 256 << 20}}}),
                                   std::to_string(128 << 10) + "\n" + std::to_string(256 << 10) +
                                       "\n" + scratch().string() + "\n",
                                   "", 0));
  }
  // A hand-made launch (a tour, the lab, a build) has none of them.
  EXPECT_TRUE(harness::outcomeIs(harness::run(shell("ulimit -f; ulimit -v; echo \"$TMPDIR\"")),
                                 "unlimited\nunlimited\n\n", "", 0));
}

// A file that grows past the bound ends its writer with SIGXFSZ there.
TEST_F(Runner, StopsAFileAtTheRowsBound) {
  Launch launch = this->launch("greeter");
  launch.path = "/bin/sh";
  launch.argv = {"sh", "-c", "head -c 70000000 /dev/zero > big; echo $?"};
  EXPECT_TRUE(harness::outcomeIs(harness::run(launch), std::to_string(128 + SIGXFSZ) + "\n",
                                 std::string(::strsignal(SIGXFSZ)) + "\n", 0));
  EXPECT_EQ(fs::file_size(work() / "big"), harness::rowFileSize);
}

// The run that the rows below end from outside: the test program runs this test alone,
// and it runs the command in HARNESS_INNER until it is ended.
TEST_F(Runner, DISABLED_RunsTheInnerCommand) {
  const char* command = std::getenv("HARNESS_INNER");
  ASSERT_NE(command, nullptr);
  Launch launch = shell(command);
  launch.cwd = work();
  launch.timeout = 60s;
  harness::run(launch);
}

// A test program that is ended by a signal, or by its own time limit (which CTest's
// comes after), first ends every run it has going, whatever session its processes are in,
// and removes its directories. The runs carry the mark TOUR_RUN of what started the test
// program, as they would the lab's.
struct EndCase {
  const char* name;
  int signal;  // 0: the time limit ends it
};
void PrintTo(const EndCase& row, std::ostream* os) { *os << row.name; }

class TestProgramEnd : public harness::Table<EndCase> {};

TEST_P(TestProgramEnd, EndsItsRunsFirst) {
  const EndCase& c = GetParam();
  const std::string mark = "TOUR_RUN=harness-test-" + std::to_string(::getpid()) + "-" + c.name;
  Launch launch;
  launch.path = fs::read_symlink("/proc/self/exe").string();
  launch.argv = {"harness_test", "--gtest_filter=Runner.DISABLED_RunsTheInnerCommand",
                 "--gtest_also_run_disabled_tests"};
  launch.cwd = work();
  // The sleep ignores the SIGHUP that the end of script's terminal sends it.
  launch.env = {{"HARNESS_INNER", "script -qec 'trap \"\" HUP; touch " + work().string() +
                                      "/started; sleep 600' /dev/null"},
                {"TMPDIR", scratch().string()},
                {"TOUR_RUN", mark.substr(mark.find('=') + 1)}};
  if (c.signal == 0) launch.env["HARNESS_TIME_LIMIT"] = "2";
  launch.timeout = 30s;
  launch.during = [&](harness::Session& s) {
    if (!harness::waitUntil([&] { return fs::exists(work() / "started"); }, 10s)) return;
    if (c.signal != 0) ::kill(s.pid(), c.signal);
  };
  const Result r = harness::run(launch);
  EXPECT_TRUE(fs::exists(work() / "started")) << r.describe() << r.out;
  if (c.signal != 0) {
    EXPECT_TRUE(r.signalled(c.signal)) << r.describe();
  } else {
    EXPECT_TRUE(r.exited(1)) << r.describe();
    EXPECT_THAT(r.err, HasSubstr("own time limit of 2 s has passed"));
    EXPECT_THAT(r.err, HasSubstr("(sleep): in clock_nanosleep\n"));
  }
  EXPECT_EQ(carrying(mark), std::vector<pid_t>{}) << "no process of its runs is left";
  EXPECT_TRUE(fs::is_empty(scratch())) << "its directories are removed";
}

INSTANTIATE_TEST_SUITE_P(Harness, TestProgramEnd,
                         ::testing::Values(EndCase{"sigterm", SIGTERM}, EndCase{"sigint", SIGINT},
                                           EndCase{"sighup", SIGHUP}, EndCase{"timeLimit", 0}),
                         harness::RowName());

TEST_F(Runner, FindsTheChildOfARunningProgramAndWhatItWaitsIn) {
  Launch launch = shell("sleep 5 & wait");
  pid_t seen = 0;
  bool sleeping = false;
  launch.during = [&](harness::Session& s) {
    seen = harness::waitForChild(s.pid(), 2s);
    if (seen == 0) return;
    // sleep blocks in clock_nanosleep, system call 230 on x86-64.
    sleeping = harness::waitUntil([&] { return harness::inSystemCall(seen, 230); }, 2s);
    ::kill(seen, SIGTERM);
  };
  Result r = harness::run(launch);
  EXPECT_GT(seen, 0);
  EXPECT_TRUE(sleeping);
  EXPECT_TRUE(r.exited(0));
}

// A real limit, not an injected failure: as an unprivileged user with a process limit of
// one, neither a thread nor a process can be created.
TEST_F(Runner, ProcessLimitStopsThreadsAndForks) {
  if (harness::sanitizer == "thread")
    GTEST_SKIP() << "the thread sanitizer needs threads of its own";
  const Conditions when{.limits = {{RLIMIT_NPROC, 1}}, .unprivileged = true};
  HARNESS_SKIP_UNLESS_POSSIBLE(when);
  const std::string again = harness::describeErrno(EAGAIN);
  EXPECT_TRUE(harness::outcomeIs(harness::run(probe({}, when)),
                                 "parent read 4\nparent read 4\nparent write 6\nparent dup2 9\n"
                                 "parent pthread_create -1 " +
                                     again + "\nparent fork -1 " + again + "\n",
                                 "abcdef", 0));
}

// The unprivileged user reaches the program and its working directory wherever the build
// tree lives, and is who it says.
TEST_F(Runner, RunsAsNobodyInAReachableDirectory) {
  const Conditions when{.unprivileged = true};
  HARNESS_SKIP_UNLESS_POSSIBLE(when);
  Launch launch = shell("id -u; pwd", when);
  launch.cwd = work();
  const std::string uid = ::geteuid() == 0 ? "65534" : std::to_string(::geteuid());
  EXPECT_TRUE(harness::outcomeIs(harness::run(launch), uid + "\n" + work().string() + "\n", "", 0));
  EXPECT_TRUE(harness::outcomeIs(harness::run(probe({}, when)), HasSubstr("parent waitpid 0"),
                                 "abcdefabcdef", 0));
}

// The memory limit is a real cgroup's: a shell in it sees its own limit.
TEST_F(Runner, RunsInAMemoryCgroupOfItsOwn) {
  const Conditions when{.memoryLimit = 256u << 20};
  HARNESS_SKIP_UNLESS_POSSIBLE(when);
  Result r = harness::run(shell(
      "path=$(sed -n 's/^[0-9]*:[a-z,]*memory[a-z,]*://p; s/^0:://p' /proc/self/cgroup | head -n "
      "1);"
      "for f in /sys/fs/cgroup/memory$path/memory.limit_in_bytes /sys/fs/cgroup$path/memory.max; do"
      "  [ -r \"$f\" ] && cat \"$f\" && exit 0; done; exit 1",
      when));
  EXPECT_TRUE(harness::outcomeIs(r, std::to_string(256u << 20) + "\n", "", 0));
}

// A failing row names what differs, with what was expected and what came.
TEST(Outcome, NamesEachDifference) {
  Result r = harness::run(shell("echo out; echo err >&2; exit 2"));
  EXPECT_TRUE(harness::outcomeIs(r, "out\n", "err\n", 2));
  const ::testing::AssertionResult wrong =
      harness::outcomeIs(r, "other\n", ::testing::AnyOf("a", "b"), 0);
  EXPECT_FALSE(wrong);
  EXPECT_THAT(wrong.message(), HasSubstr("standard output differs:\n  expected:     \"other\\n\""));
  EXPECT_THAT(wrong.message(), HasSubstr("\n  your program: \"out\\n\""));
  EXPECT_THAT(wrong.message(),
              HasSubstr("standard error differs:\n  expected:     (is equal to \"a\") or"));
  EXPECT_THAT(wrong.message(),
              HasSubstr("exit status differs:\n  expected:     exit 0\n  your program: exit 2"));
}

// The placeholder matcher: each kind of hole matches what it says and nothing more, a name
// holds one value throughout, and the text around the holes is compared exactly.
struct HoleCase {
  const char* name;
  std::string pattern, text;
  harness::Reading how{};
  harness::Bindings known{};
  std::optional<harness::Bindings> seen;  // nothing: the text does not match
};
void PrintTo(const HoleCase& row, std::ostream* os) { *os << row.name; }

class Holes : public ::testing::TestWithParam<HoleCase> {};

TEST_P(Holes, MatchWhatTheySayAndBindTheirNames) {
  const HoleCase& c = GetParam();
  EXPECT_EQ(harness::matchHoles(c.pattern, c.text, c.how, c.known), c.seen)
      << c.pattern << "\nagainst\n"
      << c.text;
}

const harness::Reading strace{.regex = true, .plain = harness::Kind::Word};

INSTANTIATE_TEST_SUITE_P(
    Harness, Holes,
    ::testing::Values(
        HoleCase{.name = "namesRepeatTheirValue",
                 .pattern = "pid={p}, ppid={q} ({a:hex})\nchild of {p} at {a}\n",
                 .text = "pid=12, ppid=3 (0x7ffd10)\nchild of 12 at 0x7ffd10\n",
                 .seen = harness::Bindings{{"p", "12"}, {"q", "3"}, {"a", "0x7ffd10"}}},
        HoleCase{.name = "aNameWithAnotherValue",
                 .pattern = "pid={p}\nchild of {p}\n",
                 .text = "pid=12\nchild of 13\n",
                 .seen = std::nullopt},
        // A name repeated just before a digit is still the name, not a longer group number.
        HoleCase{.name = "aNameBeforeADigit",
                 .pattern = "{a} {b} {c} {d} {e} {f} {g} {h} {i} {j} {a}0",
                 .text = "1 2 3 4 5 6 7 8 9 11 10",
                 .seen = harness::Bindings{{"a", "1"},
                                           {"b", "2"},
                                           {"c", "3"},
                                           {"d", "4"},
                                           {"e", "5"},
                                           {"f", "6"},
                                           {"g", "7"},
                                           {"h", "8"},
                                           {"i", "9"},
                                           {"j", "11"}}},
        HoleCase{.name = "twoNamesOneValue",
                 .pattern = "{in} {out}",
                 .text = "7 7",
                 .seen = harness::Bindings{{"in", "7"}, {"out", "7"}}},
        HoleCase{.name = "twoNamesOneValueWhenDistinct",
                 .pattern = "{in} {out}",
                 .text = "7 7",
                 .how = {.distinct = true},
                 .seen = std::nullopt},
        HoleCase{.name = "aNumberIsDigitsOnly",
                 .pattern = "value={v}\n",
                 .text = "value=0x10\n",
                 .seen = std::nullopt},
        HoleCase{.name = "anAddressIsHex",
                 .pattern = "({a:hex})",
                 .text = "(1234)",
                 .seen = std::nullopt},
        HoleCase{.name = "textStaysWithinItsLine",
                 .pattern = "{t:text}end",
                 .text = "one\nend",
                 .seen = std::nullopt},
        HoleCase{.name = "textMayBeEmpty",
                 .pattern = "[{t:text}]{w:word}>",
                 .text = "[]pipe:[9]>",
                 .seen = harness::Bindings{{"t", ""}, {"w", "pipe:[9]"}}},
        // Characters that mean something in a regular expression, and braces that make no
        // hole, stand for themselves.
        HoleCase{.name = "literalText",
                 .pattern = "a.b (c)* {si_signo=SIGTERM} {}",
                 .text = "a.b (c)* {si_signo=SIGTERM} {}",
                 .seen = harness::Bindings{}},
        HoleCase{.name = "aDotIsADot", .pattern = "a.b", .text = "axb", .seen = std::nullopt},
        HoleCase{.name = "theWholeText", .pattern = "abc", .text = "abcd", .seen = std::nullopt},
        HoleCase{.name = "anyTextWithinALine",
                 .pattern = "duration: {{...}} s\n",
                 .text = "duration: 0.000123 s\n",
                 .seen = harness::Bindings{}},
        HoleCase{.name = "anyTextNotAcrossLines",
                 .pattern = "a{{...}}b",
                 .text = "a\nb",
                 .seen = std::nullopt},
        HoleCase{.name = "anyLines",
                 .pattern = "first\n{{...}}\nlast\n",
                 .text = "first\none\ntwo\nlast\n",
                 .seen = harness::Bindings{}},
        HoleCase{.name = "anyLinesNoneIncluded",
                 .pattern = "first\n{{...}}\nlast\n",
                 .text = "first\nlast\n",
                 .seen = harness::Bindings{}},
        HoleCase{.name = "anyLinesNotPartOfOne",
                 .pattern = "first\n{{...}}\nlast\n",
                 .text = "first\nnot last\n",
                 .seen = std::nullopt},
        // A regular expression is looked for in the text; a name bound before must show
        // its value, special characters and all.
        HoleCase{.name = "regexWithAKnownName",
                 .pattern = R"re(^ {P} close\(3<{D}>\) = 0$)re",
                 .text = " 42 close(3<pipe:[7]>) = 0",
                 .how = strace,
                 .known = {{"D", "pipe:[7]"}},
                 .seen = harness::Bindings{{"P", "42"}, {"D", "pipe:[7]"}}},
        HoleCase{.name = "regexWithAnotherValue",
                 .pattern = R"re(close\(3<{D}>\))re",
                 .text = "close(3<pipe:[8]>)",
                 .how = strace,
                 .known = {{"D", "pipe:[7]"}},
                 .seen = std::nullopt},
        HoleCase{.name = "regexBracesAndCounts",
                 .pattern = R"re(\[\{WIFEXITED\(s\)\}\] x{2} {N:number}$)re",
                 .text = "= [{WIFEXITED(s)}] xx 3",
                 .how = strace,
                 .seen = harness::Bindings{{"N", "3"}}}),
    harness::RowName());

TEST(Holes, OfAnUnknownKindFailTheTest) {
  std::optional<harness::Bindings> seen;
  EXPECT_NONFATAL_FAILURE(seen = harness::matchHoles("{n:nokind}", "1"),
                          "a hole of no known kind: {n:nokind}");
  EXPECT_FALSE(seen);
}

// A session's commands run in one shell on a terminal; what each printed, standard error
// included, comes apart from what the others printed, even without a last newline.
TEST_F(Runner, RunsASessionOnATerminal) {
  const harness::Transcript t =
      harness::runOnTerminal({"echo out; echo err >&2", "test -t 0 && test -t 1 && echo terminal",
                              "printf 'no newline'", "cd .. && pwd", "pwd"},
                             work());
  EXPECT_TRUE(t.complete) << t.result.out;
  EXPECT_TRUE(t.result.exited(0));
  EXPECT_EQ(
      t.printed,
      (std::vector<std::vector<std::string>>{
          {"out", "err"}, {"terminal"}, {"no newline"}, {root().string()}, {root().string()}}));
}

TEST_F(Runner, TellsASessionThatEndedEarly) {
  const harness::Transcript t =
      harness::runOnTerminal({"echo one", "exit 3", "echo never"}, work());
  EXPECT_FALSE(t.complete);
  EXPECT_TRUE(t.result.exited(3));
  EXPECT_EQ(t.printed, (std::vector<std::vector<std::string>>{{"one"}, {}}));
}

TEST_F(Runner, LinksTheFourteenProgramsToRunAsDotSlashName) {
  harness::linkPrograms(work());
  const harness::Transcript t =
      harness::runOnTerminal({"ls | wc -l", "./arglist 'two words'"}, work());
  EXPECT_EQ(t.printed, (std::vector<std::vector<std::string>>{
                           {"14"}, {"argv[0]=./arglist", "argv[1]=two words"}}));
}

TEST(Lines, SplitAsTheyAreShown) {
  EXPECT_EQ(harness::splitLines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(harness::splitLines("a\n"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(harness::splitLines(""), (std::vector<std::string>{}));
  EXPECT_EQ(harness::indented({"one", ""}), "    one\n    \n");
}

}  // namespace
