// The fault mechanism tested as a product of its own: which entry points each name
// fails, in the shim and at the system call; where strace must fail a call, found from
// recorded dry runs; and each fault and each run as a failed row states them.
#include <sys/resource.h>

#include <cerrno>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>

#include "harness.h"

namespace {

using harness::Conditions;
using harness::Fault;
using harness::Input;
using harness::Launch;
using harness::Output;
using harness::Result;
using harness::Search;
namespace faults = harness::faults;

Launch entry(const std::string& name, Conditions when) {
  Launch launch;
  launch.path = harness::tool("faultprobe");
  launch.argv = {"faultprobe", "entry", name};
  launch.when = std::move(when);
  return launch;
}

// One library call, and the name under which a fault fails it.
struct EntryRow {
  const char* entry;
  const char* function;
  int error = EIO;
};
void PrintTo(const EntryRow& row, std::ostream* os) { *os << row.entry << " as " << row.function; }
struct EntryName {
  std::string operator()(const ::testing::TestParamInfo<EntryRow>& row) const {
    return std::string(row.param.entry) + "As_" + row.param.function;
  }
};

std::string failed(const EntryRow& row) {
  return "entry " + std::string(row.entry) + " -1 " + harness::describeErrno(row.error) + "\n";
}

// The shim fails each entry point under its family's name, and no other fault touches it.
class ShimEntries : public harness::Table<EntryRow> {};

TEST_P(ShimEntries, FailUnderTheirFamilysName) {
  const EntryRow& row = GetParam();
  const Conditions when{.fault = Fault{.function = row.function, .error = row.error, .shim = true}};
  HARNESS_SKIP_UNLESS_POSSIBLE(when);
  harness::expectOutcome(harness::run(entry(row.entry, when)), "", failed(row), 0);
  // The shim loaded with nothing to fail leaves the call alone.
  const Conditions idle{.fault = Fault{.function = "none", .shim = true}};
  const Result untouched = harness::run(entry(row.entry, idle));
  EXPECT_THAT(untouched.err, ::testing::Not(::testing::HasSubstr(" -1 ")));
  // The table says the same of the shim.
  const faults::Family* family = faults::familyOf(row.function);
  ASSERT_NE(family, nullptr);
  EXPECT_THAT(" " + std::string(family->shimCalls) + " ",
              ::testing::HasSubstr(" " + std::string(row.entry) + " "));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ShimEntries,
    ::testing::Values(
        EntryRow{"read", "read"}, EntryRow{"recv", "read"}, EntryRow{"recvfrom", "read"},
        EntryRow{"write", "write"}, EntryRow{"send", "write"}, EntryRow{"sendto", "write"},
        EntryRow{"close", "close"}, EntryRow{"dup2", "dup2"}, EntryRow{"dup3", "dup2"},
        EntryRow{"pipe", "pipe"}, EntryRow{"pipe2", "pipe"}, EntryRow{"socketpair", "socketpair"},
        EntryRow{"fork", "fork", EAGAIN}, EntryRow{"waitpid", "waitpid", EINTR},
        EntryRow{"wait", "waitpid", EINTR}, EntryRow{"wait3", "waitpid", EINTR},
        EntryRow{"wait4", "waitpid", EINTR}, EntryRow{"waitid", "waitpid", EINTR},
        EntryRow{"fprintf", "fprintf"}, EntryRow{"vfprintf", "fprintf"},
        EntryRow{"printf", "fprintf"}, EntryRow{"fputs", "fprintf"}, EntryRow{"puts", "fprintf"},
        EntryRow{"fwrite", "fprintf"}, EntryRow{"fputc", "fprintf"}, EntryRow{"putc", "fprintf"},
        EntryRow{"pthread_create", "pthread_create", EAGAIN},
        EntryRow{"pthread_join", "pthread_join", EDEADLK}),
    EntryName());

// strace fails the system call behind each entry point, whichever the program calls.
class SystemCallEntries : public harness::Table<EntryRow> {};

TEST_P(SystemCallEntries, FailAtTheSystemCall) {
  const EntryRow& row = GetParam();
  // The probe's close and dup2 are its first of /dev/zero: its freopen of standard output
  // has closed and duplicated another descriptor before.
  const std::string function = row.function;
  const std::string file = function == "close" || function == "dup2" ? "/dev/zero" : "";
  const Conditions when{.fault = Fault{.function = row.function, .error = row.error, .file = file}};
  HARNESS_SKIP_UNLESS_POSSIBLE(when);
  ASSERT_TRUE(faults::atSystemCall(when)) << "strace injects " << row.function;
  harness::expectOutcome(harness::run(entry(row.entry, when)), "", failed(row), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SystemCallEntries,
    ::testing::Values(
        EntryRow{"read", "read"}, EntryRow{"recv", "read"}, EntryRow{"recvfrom", "read"},
        EntryRow{"readv", "read"}, EntryRow{"write", "write"}, EntryRow{"send", "write"},
        EntryRow{"sendto", "write"}, EntryRow{"writev", "write"}, EntryRow{"close", "close"},
        EntryRow{"dup2", "dup2"}, EntryRow{"dup3", "dup2"}, EntryRow{"pipe", "pipe", EMFILE},
        EntryRow{"pipe2", "pipe", EMFILE}, EntryRow{"socketpair", "socketpair", EMFILE},
        EntryRow{"fork", "fork", EAGAIN}, EntryRow{"waitpid", "waitpid", EINTR},
        EntryRow{"wait", "waitpid", EINTR}, EntryRow{"wait3", "waitpid", EINTR},
        EntryRow{"wait4", "waitpid", EINTR}, EntryRow{"waitid", "waitpid", EINTR}),
    EntryName());

// Which mechanism each fault takes: strace where a system call lies behind it, the shim for
// a library result of its own and for a failure in the child alone.
struct MechanismRow {
  const char* name;
  Fault fault;
  bool atSystemCall;
};
void PrintTo(const MechanismRow& row, std::ostream* os) { *os << row.name; }

class Mechanism : public ::testing::TestWithParam<MechanismRow> {};

TEST_P(Mechanism, IsChosenByWhatFails) {
  const MechanismRow& row = GetParam();
  const Conditions when{.fault = row.fault};
  EXPECT_EQ(faults::atSystemCall(when), row.atSystemCall);
  EXPECT_EQ(faults::usesShim(when), !row.atSystemCall);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Mechanism,
    ::testing::Values(
        MechanismRow{"readOfTheParent", Fault{.function = "read", .process = "parent"}, true},
        MechanismRow{"readOfTheChild", Fault{.function = "read", .process = "child"}, false},
        MechanismRow{"closeOfAFile", Fault{.function = "close", .file = "animals"}, true},
        MechanismRow{"shortWrite", Fault{.function = "write", .shortCount = 5}, false},
        MechanismRow{"failedWrite", Fault{.function = "write"}, true},
        MechanismRow{"waitpid", Fault{.function = "waitpid", .process = "parent"}, true},
        MechanismRow{"coreImage", Fault{.function = "waitpid", .coreImage = true}, false},
        MechanismRow{"pipe", Fault{.function = "pipe"}, true},
        MechanismRow{"socketpair", Fault{.function = "socketpair"}, true},
        MechanismRow{"fork", Fault{.function = "fork"}, true},
        MechanismRow{"dup2", Fault{.function = "dup2"}, true},
        MechanismRow{"streamWrite", Fault{.function = "fprintf"}, false},
        MechanismRow{"threadCreate", Fault{.function = "pthread_create"}, false},
        MechanismRow{"threadJoin", Fault{.function = "pthread_join"}, false},
        MechanismRow{"shimAsked", Fault{.function = "read", .shim = true}, false}),
    harness::RowName());

// Faults that cannot be had say why, before anything runs.
struct ImpossibleRow {
  const char* name;
  Conditions when;
  std::optional<std::string> why;
};
void PrintTo(const ImpossibleRow& row, std::ostream* os) { *os << row.name; }

class Impossible : public ::testing::TestWithParam<ImpossibleRow> {};

TEST_P(Impossible, SaysWhy) { EXPECT_EQ(faults::impossible(GetParam().when), GetParam().why); }

INSTANTIATE_TEST_SUITE_P(
    Faults, Impossible,
    ::testing::Values(
        ImpossibleRow{"unknownFunction",
                      {.fault = Fault{.function = "fsync"}},
                      "no fault can be injected into fsync"},
        ImpossibleRow{"fileOfACallOnNoDescriptor",
                      {.fault = Fault{.function = "fork", .file = "animals"}},
                      "fork acts on no descriptor, so on no file"},
        ImpossibleRow{"straceUnderAProcessLimit",
                      {.limits = {{RLIMIT_NPROC, 1}}, .fault = Fault{.function = "fork"}},
                      "strace needs processes of its own, which the process limit leaves no "
                      "room for"},
        ImpossibleRow{"shimUnderAProcessLimit",
                      {.limits = {{RLIMIT_NPROC, 1}}, .fault = Fault{.function = "pthread_join"}},
                      std::nullopt},
        ImpossibleRow{
            "readOfAFile", {.fault = Fault{.function = "read", .file = "in"}}, std::nullopt}),
    harness::RowName());

// ---- Where strace fails a call, from recorded dry runs --------------------------------------
//
// Recorded with strace -D -f --seccomp-bpf -y -qq -o FILE -e trace=SYSCALLS PROGRAM, the
// quoted data shortened to "...". chantalk pause, Release build: process 12534 the parent,
// 12540 the child.
const std::string chantalkPause = R"(12534 close(3</etc/ld.so.cache>)        = 0
12534 read(3</usr/lib/x86_64-linux-gnu/libc.so.6>, "...", 832) = 832
12534 close(3</usr/lib/x86_64-linux-gnu/libc.so.6>) = 0
12534 pipe2([3<pipe:[533781]>, 4<pipe:[533781]>], 0) = 0
12534 pipe2([5<pipe:[533782]>, 6<pipe:[533782]>], 0) = 0
12534 close(5<pipe:[533782]> <unfinished ...>
12540 close(3<pipe:[533781]> <unfinished ...>
12534 <... close resumed>)              = 0
12534 close(4<pipe:[533781]> <unfinished ...>
12540 <... close resumed>)              = 0
12534 <... close resumed>)              = 0
12540 close(6<pipe:[533782]> <unfinished ...>
12534 read(3<pipe:[533781]>,  <unfinished ...>
12540 <... close resumed>)              = 0
12534 <... read resumed>"...", 255) = 35
12534 read(3<pipe:[533781]>,  <unfinished ...>
12540 close(4<pipe:[533781]> <unfinished ...>
12534 <... read resumed>"...", 255) = 36
12540 <... close resumed>)              = 0
12540 read(5<pipe:[533782]>,  <unfinished ...>
12534 read(3<pipe:[533781]>, "...", 255)   = 0
12534 close(3<pipe:[533781]>)           = 0
12540 <... read resumed>"...", 255) = 35
12540 read(5<pipe:[533782]>,  <unfinished ...>
12534 close(6<pipe:[533782]> <unfinished ...>
12540 <... read resumed>"...", 255) = 36
12534 <... close resumed>)              = 0
12540 read(5<pipe:[533782]>, "...", 255)   = 0
12540 close(5<pipe:[533782]>)           = 0
12534 --- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=12540, si_uid=0, si_status=0, si_utime=0, si_stime=0} ---
)";
// pairtalk in the asan build: the runtime reads /proc before main (only the first lines of
// /proc/PID/maps kept); 12639 the parent, 12645 the child.
// Written for the row: a library's read of a file of /sys (glibc's count of the processors
// reads /sys/devices/system/cpu/online) before the program's own read.
const std::string sysBeforeOwnRead =
    R"(500 read(3</sys/devices/system/cpu/online>, "0-14\n", 8192) = 5
500 read(0<pipe:[1]>, "abc", 255) = 3
)";
const std::string pairtalkAsan =
    R"(12639 read(3</usr/lib/x86_64-linux-gnu/libasan.so.8.0.0>, "...", 832) = 832
12639 read(3</usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30>, "...", 832) = 832
12639 read(3</usr/lib/x86_64-linux-gnu/libm.so.6>, "...", 832) = 832
12639 read(3</usr/lib/x86_64-linux-gnu/libubsan.so.1.0.0>, "...", 832) = 832
12639 read(3</usr/lib/x86_64-linux-gnu/libgcc_s.so.1>, "...", 832) = 832
12639 read(3</usr/lib/x86_64-linux-gnu/libc.so.6>, "...", 832) = 832
12639 read(3</proc/12639/cmdline>, "...", 4096) = 40
12639 read(3</proc/12639/cmdline>, "...", 4056) = 0
12639 read(3</proc/12639/environ>, "...", 4096) = 1881
12639 read(3</proc/12639/environ>, "...", 2215) = 0
12639 read(3</proc/12639/maps>, "...", 4096) = 4083
12639 read(3</proc/12639/maps>, "...", 13) = 13
12639 read(3</proc/12639/maps>, "...", 8192) = 4083
12639 read(4<socket:[536841]>, "...", 255) = 35
12639 read(4<socket:[536841]>,  <unfinished ...>
12645 read(3<socket:[536840]>,  <unfinished ...>
12639 <... read resumed>"...", 255) = 36
12639 read(4<socket:[536841]>, "...", 255) = 0
12645 <... read resumed>"...", 255) = 71
12645 read(3<socket:[536840]>, "...", 255) = 0
12639 --- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=12645, si_uid=0, si_status=0, si_utime=0, si_stime=0} ---
)";
// sortfeed input: the child 12267 redirects its input file and the pipe; the parent 12261
// makes no dup2.
const std::string sortfeedDup2 =
    R"(12267 dup2(5</tmp/faults-x/input>, 0</dev/null>) = 0</tmp/faults-x/input>
12267 dup2(4<pipe:[536764]>, 1</dev/null>) = 1<pipe:[536764]>
12261 --- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=12267, si_uid=0, si_status=0, si_utime=0, si_stime=0} ---
)";
// A program that reads its channel with recv: the loader reads, then recvfrom.
const std::string recvReader = R"(200 read(3</usr/lib/x86_64-linux-gnu/libc.so.6>, "...", 832) = 832
200 recvfrom(4<socket:[90]>, "...", 255, 0, NULL, NULL) = 35
200 recvfrom(4<socket:[90]>, "...", 255, 0, NULL, NULL) = 0
)";

struct PointRow {
  const char* name;
  const std::string* trace;
  pid_t started;
  Fault fault;
  std::optional<faults::Point> point;
  bool disagree = false;  // the processes put the call at different counts
};
void PrintTo(const PointRow& row, std::ostream* os) { *os << row.name; }

class InjectionPoint : public ::testing::TestWithParam<PointRow> {};

TEST_P(InjectionPoint, IsTheProgramsOwnCallCountedAsStraceCounts) {
  const PointRow& row = GetParam();
  std::string why;
  const std::optional<faults::Point> point =
      faults::injectionPoint(faults::parseTrace(*row.trace), row.started, row.fault, &why);
  ASSERT_EQ(point.has_value(), row.point.has_value());
  if (point) {
    EXPECT_EQ(point->syscall, row.point->syscall);
    EXPECT_EQ(point->when, row.point->when);
  }
  EXPECT_EQ(!why.empty(), row.disagree) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InjectionPoint,
    ::testing::Values(
        // The loader's read of libc comes first in the parent.
        PointRow{"parentsFirstRead", &chantalkPause, 12534,
                 Fault{.function = "read", .process = "parent"}, faults::Point{"read", 2}},
        PointRow{"parentsSecondRead", &chantalkPause, 12534,
                 Fault{.function = "read", .call = 2, .process = "parent"},
                 faults::Point{"read", 3}},
        // A call begun and resumed later is one call.
        PointRow{"parentsThirdRead", &chantalkPause, 12534,
                 Fault{.function = "read", .call = 3, .process = "parent"},
                 faults::Point{"read", 4}},
        PointRow{"noFourthRead", &chantalkPause, 12534,
                 Fault{.function = "read", .call = 4, .process = "parent"}, std::nullopt},
        // The child counts from the fork: its first read is its first; strace would fail the
        // parent's second with it.
        PointRow{"firstReadOfEach", &chantalkPause, 12534, Fault{.function = "read"},
                 faults::Point{"read", 2}, true},
        // The loader closes its cache and libc first.
        PointRow{"parentsFirstClose", &chantalkPause, 12534,
                 Fault{.function = "close", .process = "parent"}, faults::Point{"close", 3}},
        // pipe() is pipe2 at the system call; the loader makes none.
        PointRow{"secondPipe", &chantalkPause, 12534, Fault{.function = "pipe", .call = 2},
                 faults::Point{"pipe2", 2}},
        // The runtime's reads of /proc are not the program's.
        PointRow{"asanParentsFirstRead", &pairtalkAsan, 12639,
                 Fault{.function = "read", .process = "parent"}, faults::Point{"read", 14}},
        PointRow{"aFileOfSysIsTheRuntimes", &sysBeforeOwnRead, 500,
                 Fault{.function = "read", .process = "parent"}, faults::Point{"read", 2}},
        PointRow{"theChildsDup2OfThePipe", &sortfeedDup2, 12261,
                 Fault{.function = "dup2", .call = 2}, faults::Point{"dup2", 2}},
        PointRow{"noDup2InTheParent", &sortfeedDup2, 12261,
                 Fault{.function = "dup2", .process = "parent"}, std::nullopt},
        // recv is recvfrom at the system call, counted apart from the loader's read.
        PointRow{"recvOfTheChannel", &recvReader, 200,
                 Fault{.function = "read", .process = "parent"}, faults::Point{"recvfrom", 1}}),
    harness::RowName());

// ---- The fault and the run in the learner's terms ------------------------------------------

struct FaultText {
  const char* name;
  Fault fault;
  std::string text;
};
void PrintTo(const FaultText& row, std::ostream* os) { *os << row.name; }

class FaultDescription : public ::testing::TestWithParam<FaultText> {};

TEST_P(FaultDescription, StatesTheCallTheProcessAndTheError) {
  EXPECT_EQ(harness::describe(GetParam().fault), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultDescription,
    ::testing::Values(
        FaultText{"parentsSecondRead",
                  Fault{.function = "read", .call = 2, .error = EIO, .process = "parent"},
                  "here the parent's 2nd read (or recv) fails with EIO (injected)"},
        FaultText{"childsFirstRead", Fault{.function = "read", .error = EINTR, .process = "child"},
                  "here the child's 1st read (or recv) fails with EINTR (injected)"},
        FaultText{"errorLeftOut", Fault{.function = "pipe"},
                  "here the 1st pipe fails with EIO (injected)"},
        FaultText{"closeOfAFile", Fault{.function = "close", .error = EIO, .file = "animals"},
                  "here the 1st close on animals fails with EIO (injected)"},
        FaultText{"thirdStreamWrite", Fault{.function = "fprintf", .call = 3, .error = ENOSPC},
                  "here the 3rd write into a stream (fprintf, fputs, fwrite, printf, ...) fails "
                  "with ENOSPC (injected)"},
        FaultText{"eleventhAndTwelfth", Fault{.function = "fork", .call = 11, .error = EAGAIN},
                  "here the 11th fork fails with EAGAIN (injected)"},
        FaultText{"twentySecond", Fault{.function = "dup2", .call = 22, .error = EBUSY},
                  "here the 22nd dup2 fails with EBUSY (injected)"},
        FaultText{"thirteenth", Fault{.function = "read", .call = 13, .error = EIO},
                  "here the 13th read (or recv) fails with EIO (injected)"},
        FaultText{"hundredAndThird", Fault{.function = "read", .call = 103, .error = EIO},
                  "here the 103rd read (or recv) fails with EIO (injected)"},
        FaultText{"shortWrite", Fault{.function = "write", .process = "parent", .shortCount = 5},
                  "here the parent's 1st write (or send) writes only the first 5 bytes it is "
                  "given (injected)"},
        FaultText{"coreImage", Fault{.function = "waitpid", .coreImage = true},
                  "here the 1st waitpid (or wait) reports, of a child that a signal ended, that "
                  "it left a core image (injected)"},
        FaultText{"threadJoin", Fault{.function = "pthread_join", .error = EDEADLK},
                  "here the 1st pthread_join fails with EDEADLK (injected)"}),
    harness::RowName());

struct ConditionsText {
  const char* name;
  Conditions when;
  std::string text;
};
void PrintTo(const ConditionsText& row, std::ostream* os) { *os << row.name; }

class ConditionsDescription : public ::testing::TestWithParam<ConditionsText> {};

TEST_P(ConditionsDescription, StatesEachConditionAsTheLearnerWouldSetIt) {
  EXPECT_EQ(harness::describe(GetParam().when), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ConditionsDescription,
    ::testing::Values(
        ConditionsText{"defaults", {}, "standard output into a pipe"},
        ConditionsText{
            "input", {.stdinBytes = "a\n"}, "standard input \"a\\n\"; standard output into a pipe"},
        ConditionsText{"closedStreams",
                       {.input = Input::Closed, .output = Output::Closed},
                       "standard input closed (<&-); standard output closed (>&-)"},
        ConditionsText{"fullDevice",
                       {.output = Output::DevFull},
                       "standard output on /dev/full, where every write fails with ENOSPC"},
        ConditionsText{"limits",
                       {.output = Output::Terminal,
                        .limits = {{RLIMIT_NOFILE, 4}, {RLIMIT_NPROC, 1}, {RLIMIT_CORE, 0}}},
                       "standard output on a terminal; under a limit of 4 open descriptors "
                       "(ulimit -n 4); under a limit of 1 processes for its user (ulimit -u 1); "
                       "under no core image (ulimit -c 0)"},
        ConditionsText{"userMaskAndPath",
                       {.unprivileged = true, .umask = 027, .path = Search::FakesOnly},
                       "standard output into a pipe; run as the user nobody; creation mask 027 "
                       "(umask); PATH holding only the test's fake commands"},
        ConditionsText{"fault",
                       {.fault = Fault{.function = "waitpid", .error = EINTR, .process = "parent"},
                        .ignoreSigpipe = true},
                       "standard output into a pipe; SIGPIPE ignored; here the parent's 1st "
                       "waitpid (or wait) fails with EINTR (injected)"}),
    harness::RowName());

// A failed row says what ran and under what, and labels each side.
TEST(Outcome, StatesTheRunAndLabelsBothSides) {
  Launch launch;
  launch.path = "/bin/sh";
  launch.argv = {"/bin/sh", "-c", "printf 'a\\nb\\nc\\n'; exit 3", "one two"};
  launch.when.output = Output::File;
  const Result r = harness::run(launch);
  const ::testing::AssertionResult wrong = harness::outcomeIs(r, "a\nB\nc\n", "", 0);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(std::string(wrong.message()),
            "the run: sh -c 'printf '\\''a\\nb\\nc\\n'\\''; exit 3' 'one two' (standard output "
            "into a file)\n"
            "standard output differs:\n"
            "  expected:     \"a\\nB\\nc\\n\"\n"
            "  your program: \"a\\nb\\nc\\n\"\n"
            "  line by line (- expected, + your program):\n"
            "    @@ -1,3 +1,3 @@\n"
            "     a\n"
            "    -B\n"
            "    +b\n"
            "     c\n"
            "exit status differs:\n"
            "  expected:     exit 0\n"
            "  your program: exit 3\n");
}

// A failed check made with expectOutcome shows that message alone, without the check's
// own expression.
TEST(Outcome, IsReportedWithoutTheTestsExpression) {
  Launch launch;
  launch.path = "/bin/sh";
  launch.argv = {"/bin/sh", "-c", "exit 1"};
  const Result r = harness::run(launch);
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter catching(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    harness::expectOutcome(r, "", "", 0);
  }
  ASSERT_EQ(failures.size(), 1);
  const std::string message = failures.GetTestPartResult(0).message();
  EXPECT_EQ(message,
            "the run: sh -c 'exit 1' (standard output into a pipe)\n"
            "exit status differs:\n"
            "  expected:     exit 0\n"
            "  your program: exit 1\n");
}

}  // namespace
