// The processes a check starts, run for real: their status and output, their limits,
// environment and folder, a time limit, a process that stops, what a process leaves behind
// when it ends, and an interrupt.
#include "process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using labcheck::Command;
using labcheck::Ended;
using labcheck::Processes;

// Gives each test a folder of its own, a command that runs a shell script with its output in that
// folder, and a way to read that output back.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test's name keep apart test programs that run at the same time, and the
    // tests within one of them.
    dir_ = fs::temp_directory_path() /
           ("labcheck-process-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  // The folder is removed by the code under test, which also copes with the locked folders one of
  // the tests makes.
  void TearDown() override { labcheck::removeTree(dir_); }
  Command shell(const std::string& script) const {
    Command c;
    c.argv = {"/bin/sh", "-c", script};
    c.output = dir_ / "output";
    // A bound for a test whose process hangs; the tests that measure time set or expect far less.
    c.timeout = std::chrono::seconds(20);
    return c;
  }
  // Reads the whole file. A file that cannot be opened reads as empty too.
  std::string output() const {
    std::ifstream in(dir_ / "output");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path dir_;
};

TEST_F(ProcessTest, ItsStatusAndItsOutputBothStreams) {
  Processes procs;
  const auto ended = procs.run(shell("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(ended->status));
  // The status is the one wait gives, not the exit code, so it has to be taken apart with the
  // macros.
  EXPECT_EQ(WEXITSTATUS(ended->status), 3);
  EXPECT_EQ(ended->how(), "exit 3");
  // Both streams go to the one file, and the shell writes them one after the other, so their order
  // is fixed.
  EXPECT_EQ(output(), "out\nerr\n");
  EXPECT_FALSE(ended->timedOut || ended->stopped);
}

TEST_F(ProcessTest, ItsLimitsEnvironmentAndFolder) {
  Processes procs;
  // Without a colon, ${HOME-unset} gives "unset" only where HOME is not set at all; an empty HOME
  // would print nothing. This tells a removed variable from an empty one.
  Command c = shell("ulimit -v; echo \"$LABCHECK_X-${HOME-unset}\"; pwd");
  // The limit is in bytes and ulimit -v prints units of 1024: 100 << 20 is 104857600, which prints
  // as 102400.
  c.limits = {{RLIMIT_AS, rlim_t{100} << 20}};
  // An empty value takes the variable out of the environment.
  c.env = {{"LABCHECK_X", "set"}, {"HOME", ""}};
  c.cwd = dir_;
  ASSERT_TRUE(procs.run(c));
  // The temporary folder may be reached through a link, so its path is resolved before it is
  // compared with what pwd prints.
  EXPECT_EQ(output(), "102400\nset-unset\n" + fs::canonical(dir_).string() + "\n");
}

TEST_F(ProcessTest, OnePastItsTimeIsKilled) {
  Processes procs;
  Command c = shell("sleep 30");
  c.timeout = std::chrono::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  const auto ended = procs.run(c);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->timedOut);
  EXPECT_TRUE(WIFSIGNALED(ended->status) && WTERMSIG(ended->status) == SIGKILL) << ended->how();
  // Well above the limit of one second and well below the 30 of the sleep, so a slow machine
  // passes but waiting for the sleep does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A test program stopped by the program it tests would wait for ever: it is ended at once.
TEST_F(ProcessTest, OneThatStopsIsEndedAtOnce) {
  Processes procs;
  const auto start = std::chrono::steady_clock::now();
  // The shell stops itself, as $$ is its own pid. The echo would run only if it were continued, so
  // empty output shows it was ended while stopped.
  const auto ended = procs.run(shell("kill -STOP $$; echo never"));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->stopped);
  EXPECT_FALSE(ended->timedOut);
  EXPECT_EQ(output(), "");
  // Less than the 20 seconds of the command's limit: the stop itself must end it, not the time
  // running out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// What a process started in a session of its own, and left running, ends with it.
TEST_F(ProcessTest, WhatItLeftBehindInAnotherSessionEndsWithIt) {
  Processes procs;
  const fs::path pidFile = dir_ / "pid";
  // The inner shell gets a new session, so a signal to the first shell's process group would not
  // reach it. It writes the pid of its sleep and waits. The outer shell loops until that file has
  // something in it, and only then ends, so the pid is there to be read.
  const auto ended = procs.run(shell("setsid sh -c 'sleep 60 & echo $! > \"" + pidFile.string() +
                                     "\"; wait' & while [ ! -s \"" + pidFile.string() +
                                     "\" ]; do sleep 0.01; done"));
  ASSERT_TRUE(ended);
  std::ifstream in(pidFile);
  pid_t left = 0;
  ASSERT_TRUE(in >> left);
  // Signal 0 sends nothing and only asks whether the process exists. One that has ended but was
  // not waited for still counts as existing, so it must be reaped as well as killed.
  EXPECT_NE(::kill(left, 0), 0) << "process " << left << " outlived the one that started it";
}

TEST_F(ProcessTest, AnInterruptEndsTheWaitAndEndAllWhatRuns) {
  Processes procs;
  const pid_t pid = procs.start(shell("sleep 60"));
  ASSERT_GT(pid, 0);
  ::kill(::getpid(), SIGTERM);  // blocked: it waits for the check to take it
  // The sleep is still running, so an empty result here means the interrupt and not that nothing
  // is left; interrupted() tells the two apart.
  EXPECT_FALSE(procs.next());
  EXPECT_EQ(procs.interrupted(), SIGTERM);
  procs.endAll();
  EXPECT_NE(::kill(pid, 0), 0);
}

// The slow one is started first, so results given in the order of starting would fail. After both,
// next() is empty with no signal recorded, the other meaning of an empty result.
TEST_F(ProcessTest, ProcessesRunSideBySideEndInTheirOrder) {
  Processes procs;
  const pid_t slow = procs.start(shell("sleep 0.5"));
  const pid_t fast = procs.start(shell("true"));
  const auto first = procs.next();
  const auto second = procs.next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->pid, fast);
  EXPECT_EQ(second->pid, slow);
  EXPECT_FALSE(procs.next()) << "none left";
  EXPECT_EQ(procs.interrupted(), 0);
}

TEST_F(ProcessTest, ATreeWithAReadOnlyFolderIsRemoved) {
  const fs::path tree = dir_ / "tree";
  fs::create_directories(tree / "locked" / "deeper");
  std::ofstream(tree / "locked" / "deeper" / "file") << "x";
  // The inner folder is locked first: once the outer one has no permissions, its path can no
  // longer be followed. A file cannot be deleted from a folder without write permission, nor a
  // folder listed without read permission, so both must be opened up again. Root is not held back
  // by either.
  fs::permissions(tree / "locked" / "deeper", fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(tree / "locked", fs::perms::none);
  labcheck::removeTree(tree);
  EXPECT_FALSE(fs::exists(tree));
}

}  // namespace

namespace {

using labcheck::Command;
using labcheck::Processes;

// What a test program left, found by its pid once it has ended: its folders in /tmp, and
// (as root) the cgroups it made below its own.
TEST(Leftovers, FoldersInTmpNamedAfterTheProcessAreRemoved) {
  Processes procs;
  Command c;
  c.argv = {
      "/bin/sh", "-c",
      "mkdir /tmp/demo-test-$$-abc /tmp/demo-stage-$$-x && touch /tmp/demo-test-$$-abc/f; echo $$"};
  // The output's name holds the pid of this test program, not of the shell, so the test removes
  // the file itself at the end.
  c.output = fs::temp_directory_path() / ("labcheck-leftovers-" + std::to_string(getpid()));
  const auto ended = procs.run(c);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(fs::exists("/tmp/demo-test-" + std::to_string(ended->pid) + "-abc"));
  EXPECT_FALSE(fs::exists("/tmp/demo-stage-" + std::to_string(ended->pid) + "-x"));
  fs::remove(c.output);
}

TEST(Leftovers, CgroupsNamedAfterTheProcessAreRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a cgroup needs root";
  // The v1 memory hierarchy's cgroup of this process, or v2's.
  std::ifstream lines("/proc/self/cgroup");
  fs::path own;
  for (std::string line; std::getline(lines, line);) {
    // A line is number:controllers:path. In "4:memory:/a/b" the colons are at 1 and 8, so the
    // controllers are the 6 characters from 2, "memory". The v2 line "0::/a" has colons at 1 and 2
    // and gives empty controllers.
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    // The leading slash must go: joining an absolute path to a folder would replace the folder.
    const fs::path path = fs::path(line.substr(second + 1)).relative_path();
    if (controllers == "memory" && fs::exists("/sys/fs/cgroup/memory" / path))
      own = "/sys/fs/cgroup/memory" / path;
    // The v2 line counts only where there is no v1 memory hierarchy, since a machine may mount
    // both.
    if (controllers.empty() && own.empty() &&
        fs::exists("/sys/fs/cgroup" / path / "cgroup.procs") &&
        !fs::exists("/sys/fs/cgroup/memory"))
      own = "/sys/fs/cgroup" / path;
  }
  // Even root may find the hierarchy mounted read-only, as in a container.
  if (own.empty() || ::access(own.c_str(), W_OK) != 0) GTEST_SKIP() << "no cgroup to make one in";
  Processes procs;
  Command c;
  // The word after the script becomes $0, so the path reaches the shell without being quoted into
  // the script. The inner cgroup matters: one with children cannot be removed, so the removal has
  // to go from the deepest up.
  c.argv = {"/bin/sh", "-c", "mkdir \"$0/demo-run-$$-1\" \"$0/demo-run-$$-1/inner\"", own.string()};
  c.output = "/dev/null";
  const auto ended = procs.run(c);
  ASSERT_TRUE(ended);
  // Without this, a mkdir that failed would leave nothing to find and the next check would pass
  // for no reason.
  EXPECT_TRUE(WIFEXITED(ended->status) && WEXITSTATUS(ended->status) == 0) << ended->how();
  EXPECT_FALSE(fs::exists(own / ("demo-run-" + std::to_string(ended->pid) + "-1")));
}

}  // namespace
