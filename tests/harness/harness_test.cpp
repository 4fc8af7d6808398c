// The harness tested on known programs: the fault shim fails exactly the call it is asked
// to fail, each kind of standard input and output reaches the program as described, and
// the runner itself reports hung programs and processes left behind.
#include <gtest/gtest-spi.h>

#include <cerrno>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using harness::Fault;
using harness::Input;
using harness::Output;
using harness::Result;
using harness::Launch;

// What the probe prints when nothing fails, one group of lines per process.
std::string probeCalls(const std::string& who) {
  return who + " read 4\n" + who + " read 4\n" + who + " write 6\n" + who + " dup2 9\n" + who +
         " pthread_create 0\n" + who + " pthread_join 0\n";
}

struct ShimCase {
  const char* name;
  Fault fault;
  std::string out;  // "" means: the undisturbed output with each `from` replaced by `to`
  std::vector<std::pair<std::string, std::string>> changes;
  std::string err = "abcdefabcdef";
};

class FaultShim : public harness::ProgramTest, public ::testing::WithParamInterface<ShimCase> {};

TEST_P(FaultShim, FailsExactlyTheChosenCall) {
  const ShimCase& c = GetParam();
  Launch launch;
  launch.path = harness::tool("faultprobe");
  launch.argv = {"faultprobe"};
  launch.cwd = work();
  launch.fault = c.fault;
  Result r = harness::run(launch);

  std::string expected = c.out;
  if (expected.empty()) {
    expected = probeCalls("parent") + probeCalls("child") + "parent waitpid 0\n";
    for (const auto& [from, to] : c.changes) {
      const size_t at = expected.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      expected.replace(at, from.size(), to);
    }
  }
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, c.err);
  EXPECT_TRUE(r.exited(0)) << r.describe();
}

const std::string eio = harness::describeErrno(EIO);

INSTANTIATE_TEST_SUITE_P(Harness, FaultShim, ::testing::Values(
  ShimCase{"nothing", {"none", 1, 0}, "", {}},
  // Counted per process: the second read fails in the parent and again in the child.
  ShimCase{"secondReadAnywhere", {"read", 2, EIO}, "",
           {{"read 4\nparent write", "read -1 " + eio + "\nparent write"},
            {"read 4\nchild write", "read -1 " + eio + "\nchild write"}}},
  ShimCase{"firstReadOfChild", {"read", 1, EIO, "child"}, "", {{"child read 4", "child read -1 " + eio}}},
  ShimCase{"shortWriteOfParent", {"write", 1, 0, "parent", 2}, "", {{"parent write 6", "parent write 2"}}, "ababcdef"},
  ShimCase{"dup2", {"dup2", 1, EBADF, "parent"}, "", {{"parent dup2 9", "parent dup2 -1 " + harness::describeErrno(EBADF)}}},
  ShimCase{"threadCreate", {"pthread_create", 1, EAGAIN, "child"},
           probeCalls("parent") + "child read 4\nchild read 4\nchild write 6\nchild dup2 9\nchild pthread_create -1 " +
               harness::describeErrno(EAGAIN) + "\nparent waitpid 0\n", {}},
  ShimCase{"threadJoin", {"pthread_join", 1, EDEADLK}, "",
           {{"parent pthread_join 0", "parent pthread_join -1 " + harness::describeErrno(EDEADLK)},
            {"child pthread_join 0", "child pthread_join -1 " + harness::describeErrno(EDEADLK)}}},
  ShimCase{"fork", {"fork", 1, EAGAIN}, probeCalls("parent") + "parent fork -1 " + harness::describeErrno(EAGAIN) + "\n", {}, "abcdef"},
  ShimCase{"waitpid", {"waitpid", 1, EINTR}, "", {{"parent waitpid 0", "parent waitpid -1 " + harness::describeErrno(EINTR)}}}),
  harness::RowName());

// The fake command records how it was started; run directly, it shows what the runner
// gave it as descriptors 0, 1 and 2.
struct StreamCase {
  const char* name;
  Input input;
  Output output;
  std::string fd0, fd1;  // what each descriptor refers to ("" when it must be closed)
};

class Streams : public harness::ProgramTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(Streams, ReachTheProgramAsAsked) {
  const StreamCase& c = GetParam();
  installFake("probe", "none");
  Launch launch;
  launch.path = (fakeBin() / "probe").string();
  launch.argv = {"probe", "", "two words"};
  launch.cwd = work();
  launch.input = c.input;
  launch.output = c.output;
  Result r = harness::run(launch);
  ASSERT_TRUE(r.exited(0)) << r.describe();

  std::vector<std::string> log = fakeLog("probe");
  auto target = [&](const std::string& fd) {
    for (const std::string& line : log)
      if (line.rfind("fd " + fd + "=", 0) == 0) return line.substr(fd.size() + 4);
    return std::string();
  };
  EXPECT_EQ(log.at(0), "argc=3");
  EXPECT_EQ(log.at(2), "argv[1]=");
  EXPECT_EQ(log.at(3), "argv[2]=two words");
  EXPECT_EQ(target("0").substr(0, c.fd0.size()), c.fd0);
  EXPECT_EQ(target("0").empty(), c.fd0.empty());
  EXPECT_EQ(target("1").substr(0, c.fd1.size()), c.fd1);
  EXPECT_EQ(target("1").empty(), c.fd1.empty());
  EXPECT_EQ(target("2").substr(0, 5), "pipe:");
  EXPECT_EQ(target("3"), "") << "no descriptor beyond the standard three";
}

INSTANTIATE_TEST_SUITE_P(Harness, Streams, ::testing::Values(
  StreamCase{"pipes", Input::Bytes, Output::Pipe, "pipe:", "pipe:"},
  StreamCase{"closed", Input::Closed, Output::Closed, "", ""},
  StreamCase{"directoryAndFile", Input::Directory, Output::File, "/tmp/demo-test-", "/memfd:stdout"},
  StreamCase{"devFull", Input::Bytes, Output::DevFull, "pipe:", "/dev/full"},
  StreamCase{"terminal", Input::Terminal, Output::Terminal, "/dev/pts/", "/dev/pts/"}),
  harness::RowName());

Launch shell(const std::string& script) {
  Launch launch;
  launch.path = "/bin/sh";
  launch.argv = {"sh", "-c", script};
  return launch;
}

TEST(Runner, CapturesOutputErrorAndStatusApart) {
  Launch launch = shell("cat; printf 'to err' >&2; exit 3");
  launch.stdinBytes = std::string(200000, 'x') + std::string(1, '\0') + "end";
  Result r = harness::run(launch);
  EXPECT_EQ(r.out, launch.stdinBytes);
  EXPECT_EQ(r.err, "to err");
  EXPECT_TRUE(r.exited(3)) << r.describe();
}

TEST(Runner, TypesOnATerminal) {
  Launch launch = shell("test -t 0 && test -t 1 && echo terminal; read line; echo \"got $line\"");
  launch.input = Input::Terminal;
  launch.output = Output::Terminal;
  launch.during = [](harness::Session& s) {
    ASSERT_TRUE(s.waitForOutput("terminal\n", 5s));
    s.send("typed\n");
  };
  Result r = harness::run(launch);
  EXPECT_EQ(r.out, "terminal\ngot typed\n");
  EXPECT_TRUE(r.exited(0)) << r.describe();
}

TEST(Runner, ReportsAndKillsAProgramThatHangs) {
  Launch launch = shell("sleep 30");
  launch.timeout = 300ms;
  Result r;
  EXPECT_NONFATAL_FAILURE(r = harness::run(launch), "did not end within 300 ms");
  EXPECT_TRUE(r.timedOut);
  EXPECT_TRUE(r.signalled(SIGKILL)) << r.describe();
}

TEST(Runner, ReportsProcessesLeftBehind) {
  Launch launch = shell("sleep 30 >/dev/null 2>&1 & exit 0");
  Result r;
  EXPECT_NONFATAL_FAILURE(r = harness::run(launch), "left processes running");
  EXPECT_TRUE(r.leftBehind);
  EXPECT_TRUE(r.exited(0)) << r.describe();
}

TEST(Runner, FindsTheChildOfARunningProgram) {
  Launch launch = shell("sleep 2 & wait");
  pid_t seen = 0;
  launch.during = [&](harness::Session& s) {
    seen = harness::waitForChild(s.pid(), 2s);
    if (seen > 0) ::kill(seen, SIGTERM);
  };
  Result r = harness::run(launch);
  EXPECT_GT(seen, 0);
  EXPECT_TRUE(r.exited(0)) << r.describe();
}

// A real limit, not an injected failure: as an unprivileged user with a process limit of
// one, neither a thread nor a process can be created.
TEST(Runner, ProcessLimitStopsThreadsAndForks) {
  if (harness::sanitizer == "thread") GTEST_SKIP() << "the thread sanitizer needs threads of its own";
  Launch launch;
  launch.path = harness::tool("faultprobe");
  launch.argv = {"faultprobe"};
  launch.unprivileged = true;
  launch.limits = {{RLIMIT_NPROC, 1}};
  Result r = harness::run(launch);
  const std::string again = harness::describeErrno(EAGAIN);
  EXPECT_EQ(r.out, "parent read 4\nparent read 4\nparent write 6\nparent dup2 9\nparent pthread_create -1 " + again +
                       "\nparent fork -1 " + again + "\n");
  EXPECT_TRUE(r.exited(0)) << r.describe();
}

}  // namespace
