// Test harness: runs a built program the way a user would and captures what it did.
//
// A row of a test table names the program's arguments and the Conditions it runs under:
// what its standard input and output are, its PATH, its resource limits, whether it runs
// as an unprivileged user, an injected fault. ProgramTest::launch() turns them into a
// Launch, run() starts it in a process group of its own in a fresh directory, feeds its
// input, collects standard output, standard error and the wait status separately, and
// ends every process it started when the time limit passes, whatever its process group or
// session (runtree.h says how they are found). Every run is checked for two faults by the
// harness itself: a program that outlives its time limit, saying what each of its
// processes was blocked in, and processes it started still alive after it ended.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace harness {

// Name of the sanitizer the project was built with: "", "address" or "thread".
inline constexpr std::string_view sanitizer = HARNESS_SANITIZER;
inline constexpr bool sanitized = !sanitizer.empty();

// Where the fourteen programs and the test tools live in the build tree. HARNESS_BIN in
// the environment names another folder of programs for the same rows to judge.
std::string program(std::string_view name);
std::string tool(std::string_view name);

// The system's own search path for outside commands such as sort and unzip.
inline constexpr std::string_view systemPath = "/usr/local/bin:/usr/bin:/bin";

enum class Input {
  Bytes,      // a pipe that carries `stdinBytes`, then end of input
  Repeated,   // a pipe that carries `stdinBytes` over and over until the program stops
  Closed,     // descriptor 0 closed
  Directory,  // the working directory, opened for reading
  Terminal,   // a pseudo-terminal; a `during` hook types on it
};
enum class Output {
  Pipe,        // a pipe the harness reads
  File,        // a regular file
  DevFull,     // /dev/full: every write fails with ENOSPC
  Closed,      // descriptor 1 closed
  BrokenPipe,  // a pipe whose reader has gone
  Terminal,    // a pseudo-terminal
};
// What PATH holds: the system's directories, the test's fake commands before or
// instead of them, or no PATH at all.
enum class Search { System, FakesFirst, FakesOnly, None };

struct Limit {
  int resource;  // RLIMIT_NOFILE, RLIMIT_NPROC, RLIMIT_AS, ...
  rlim_t value;
};

// A failure injected where no real condition makes it: the Nth call of `function` in the
// chosen process fails with `error` (or, for write, writes only `shortCount` bytes; or,
// for waitpid with `coreImage`, succeeds and reports that the signalled child left a core
// image). `function` is the call as the program makes it; each stands for the calls that
// a program may make in its place (read for recv, waitpid for wait, fprintf for fputs):
// faults.cpp holds the table. A system call that every correct program makes is failed
// at the system call, by strace, whatever library call led to it; a library result with
// no system call of its own (a stream's buffered write, pthread_join, a short write, a
// core image, a failure in the child alone) is the fault shim's (tests/tools/faultshim.c).
struct Fault {
  std::string function{};
  int call = 1;
  int error = 0;                // 0: EIO
  std::string process = "any";  // "any", "parent" (the started process) or "child"
  int shortCount = -1;
  bool coreImage = false;
  // For the calls on a descriptor (read, write, close, dup2): count only those on this
  // file, named as the program names it. Unset: all the program's own, not the loader's.
  std::string file{};
  bool shim = false;  // injected by the fault shim even where strace could: the shim's tests
};

// The fault in the learner's terms: "here the parent's 2nd read (or recv) fails with EIO
// (injected)".
std::string describe(const Fault& fault);

// The conditions a program runs under. A row of a table names only what differs from
// these defaults: `.when = {.limits = {{RLIMIT_NOFILE, 4}}}`.
struct Conditions {
  Input input = Input::Bytes;
  std::string stdinBytes{};
  Output output = Output::Pipe;
  std::vector<Limit> limits{};
  bool unprivileged = false;  // as root: run as the user "nobody"
  std::optional<Fault> fault{};
  std::optional<mode_t> umask{};  // the creation mask; unset: the test process's own
  Search path = Search::System;
  bool ignoreSigpipe = false;                  // start with SIGPIPE ignored, as some shells do
  std::optional<std::uint64_t> memoryLimit{};  // bytes: run in a memory cgroup of its own
  bool countCalls = false;                     // count the started process's calls (Result::calls)
};

class Session;

struct Launch {
  std::string path;               // file to execute
  std::vector<std::string> argv;  // the whole vector, argument zero included
  std::filesystem::path cwd;      // working directory (must exist)
  std::filesystem::path fakeBin;  // the fake commands of Search::FakesFirst and FakesOnly
  Conditions when;
  std::map<std::string, std::string> env;  // more environment variables; a sanitizer's
                                           // options given here replace the inherited ones
  std::chrono::milliseconds timeout{10000};
  // Runs on a thread of its own while the program runs; see Session.
  std::function<void(Session&)> during;
  // Bounds beside the row's own limits: the largest file the run may write
  // (RLIMIT_FSIZE), and its address space (RLIMIT_AS), only where the row sets no
  // RLIMIT_AS itself and never on a sanitizer build. ProgramTest::launch() gives a row of
  // the programs rowFileSize and rowAddressSpace; unset, there is no bound.
  std::optional<rlim_t> fileSize{};
  std::optional<rlim_t> addressSpace{};
  // The run's TMPDIR, unless `env` names one; ProgramTest::launch() gives the test's own.
  std::filesystem::path tmpdir{};
};

// A row's bounds (Launch::fileSize and addressSpace): the programs write files of a few
// hundred KiB at most, and parmatmul's largest products under a cgroup limit of 1 GiB.
inline constexpr rlim_t rowFileSize = rlim_t{64} << 20;
inline constexpr rlim_t rowAddressSpace = rlim_t{4} << 30;

// The most of a run's output (standard output and error together) that run() keeps. A
// program that writes more is killed there, with its output cut, and the run fails: a
// program that floods its output cannot make a test hold gigabytes.
inline constexpr std::size_t outputLimit = 16 * 1024 * 1024;

struct Result {
  std::string out;  // standard output (the file's contents for Output::File)
  std::string err;  // standard error
  int status = 0;   // raw wait status
  pid_t pid = 0;    // the started process
  bool timedOut = false;
  bool leftBehind = false;
  bool outputCut = false;            // more than outputLimit came; the program was killed there
  std::map<std::string, int> calls;  // with Conditions::countCalls: calls made, by function
  std::vector<std::string> argv;     // what was run, for describing it
  Conditions when;
  // When it timed out: each of its processes then, and what it was blocked in, one line
  // each ("  pid 12 (sortfeed): in read on descriptor 3, pipe:[4567]").
  std::string blockedIn;
  std::string mark;              // the run's mark, "HARNESS_RUN=PID-N" (runtree.h)
  std::filesystem::path cgroup;  // the run's cgroup, removed at its end; none where not made

  ::testing::AssertionResult exited(int code) const;
  ::testing::AssertionResult signalled(int sig) const;
  std::string describe() const;  // "exit 1", "signal 9", with standard error
};
void PrintTo(const Result& result, std::ostream* os);

// A text a row expects: a string for exactly that text, or a matcher such as
// AnyOf(a, b) or HasSubstr(s). An exact text is kept, so that a difference can be shown
// line by line.
class Text : public ::testing::Matcher<const std::string&> {
 public:
  Text() = default;
  Text(const char* exact) : Text(std::string(exact)) {}
  Text(const std::string& exact) : ::testing::Matcher<const std::string&>(exact), exact_(exact) {}
  template <class M>
  requires(!std::is_convertible_v<M, std::string>) Text(M matcher)
      : ::testing::Matcher<const std::string&>(
            ::testing::SafeMatcherCast<const std::string&>(matcher)) {}
  const std::optional<std::string>& exact() const { return exact_; }

 private:
  std::optional<std::string> exact_;
};

// Checks the three things a user sees of a run: standard output, standard error and the
// exit status. The message names each that differs, with what was expected and what came.
::testing::AssertionResult outcomeIs(const Result& r, const Text& out, const Text& err, int status);
// The same as a check of its own, whose failure says only what a learner needs: the run's
// command and conditions, then, labelled "expected" and "your program", what differs.
void expectOutcome(const Result& r, const Text& out, const Text& err, int status,
                   std::string_view note = "", const char* file = __builtin_FILE(),
                   int line = __builtin_LINE());
// One text of a run compared the same way: `what` names it ("the file out").
void expectText(std::string_view what, const Text& expected, const std::string& got,
                const char* file = __builtin_FILE(), int line = __builtin_LINE());
// A failure of the test that says `message` alone, with no expression of the test's own.
void fail(const std::string& message, const char* file = __builtin_FILE(),
          int line = __builtin_LINE());
// Fails with "the run took N ms, more than LIMIT ms: WHY" when `took` reaches `limit`.
void expectQuicker(std::chrono::nanoseconds took, std::chrono::milliseconds limit,
                   std::string_view why, const char* file = __builtin_FILE(),
                   int line = __builtin_LINE());
// The run in the learner's terms: "chantalk pause; standard output on a terminal; here
// the parent's 1st waitpid fails with EINTR (injected)".
std::string describeRun(const Result& r);
std::string describe(const Conditions& when);

// A row for the tables whose cases differ only in arguments, conditions and outcome.
struct Case {
  const char* name = "";
  std::vector<std::string> args{};
  Conditions when{};
  Text out = "";
  Text err = "";
  int status = 0;
};
void PrintTo(const Case& row, std::ostream* os);

// What a `during` hook may do while the program runs.
class Session {
 public:
  Session(pid_t pid, int terminal) : pid_(pid), terminal_(terminal) {}
  pid_t pid() const { return pid_; }
  // Waits until standard output (or the terminal) has shown `text`; false on timeout.
  bool waitForOutput(std::string_view text, std::chrono::milliseconds limit);
  // Types on the terminal (Input::Terminal only).
  void send(std::string_view bytes);
  // The output seen so far.
  std::string outputSoFar();

  // For run(): output as it arrives, and the end of the run.
  void append(std::string_view bytes);
  void finish();

 private:
  pid_t pid_;
  int terminal_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string seen_;
  bool finished_ = false;
};

Result run(const Launch& launch);

// Why `when` cannot be had on this machine, or nothing when it can. A test whose row
// cannot run skips with this reason: HARNESS_SKIP_UNLESS_POSSIBLE(row.when).
std::optional<std::string> impossible(const Conditions& when);
#define HARNESS_SKIP_UNLESS_POSSIBLE(when) \
  if (auto why = ::harness::impossible(when)) GTEST_SKIP() << *why

// Names each row of a parameterised test after its `name` field; for rows combined with a
// program name, after both.
struct RowName {
  template <class Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
    return row.param.name;
  }
};
struct ProgramRowName {
  template <class Name, class Row>
  std::string operator()(const ::testing::TestParamInfo<std::tuple<Name, Row>>& row) const {
    return std::string(std::get<0>(row.param)) + "_" + std::get<1>(row.param).name;
  }
};
// The programs a combined table runs each row against: `Combine(programs("chantalk",
// "pairtalk"), ValuesIn(rows))`. Held as strings, so that a failing row prints their names.
template <class... Names>
auto programs(Names... names) {
  return ::testing::Values(std::string(names)...);
}

// What the system's own sort prints for `input`, to compare a program's result with.
std::string systemSort(const std::string& input);

// A process as /proc/PID/stat shows it; nothing once it is gone.
struct ProcessState {
  char state;  // 'R', 'S', 'T' (stopped), 'Z', ...
  pid_t ppid;
};
std::optional<ProcessState> processState(pid_t pid);
// Processes whose parent is `pid`.
std::vector<pid_t> childrenOf(pid_t pid);
// Waits until `pid` has at least one child and returns the first; 0 on timeout.
pid_t waitForChild(pid_t pid, std::chrono::milliseconds limit);
// Waits until `holds` is true, looking every few milliseconds; false on timeout.
bool waitUntil(const std::function<bool()>& holds, std::chrono::milliseconds limit);
// Whether `pid` is blocked in the system call numbered `call` (see /proc/PID/syscall).
bool inSystemCall(pid_t pid, long call);

// The system's description of an error number, as perror prints it after "label: ".
std::string describeErrno(int error);
// "label: description\n", exactly what perror(label) prints for `error`.
std::string perrorLine(std::string_view label, int error);

// For Launch::env where LeakSanitizer cannot work (under strace, or under limits that
// leave it no thread or descriptor of its own): the inherited sanitizer options, with
// only the leak check at exit turned off.
std::map<std::string, std::string> withoutLeakCheck();

// The permission bits of a file (07777), or 0 when it cannot be looked at.
unsigned modeOf(const std::filesystem::path& file);

// ---- Placeholders ----------------------------------------------------------------------
//
// An expected text may hold holes where it shows what a test cannot know beforehand (a
// pid, a pipe's inode, an address, a duration). A hole is one of
//   {name}        a number: decimal digits (or, as Reading says, another kind)
//   {name:number} a number, whatever Reading says
//   {name:hex}    an address: 0x and lowercase hex digits
//   {name:word}   a word: text without a blank, a comma, a '>' or a newline
//   {name:text}   any text within a line, none included
//   {{...}}       any text within a line, unnamed; a line that holds only "{{...}}" stands
//                 for any number of whole lines, none included
// A name is a letter followed by letters, digits or '_'. It stands for one value wherever
// it appears, and for the value `known` gives it, if any. Every other character, a brace
// that makes no hole included, stands for itself.
enum class Kind { Number, Hex, Word, FreeText };

// How a pattern is read.
struct Reading {
  // Whether the text around the holes is a regular expression (ECMAScript) that is looked
  // for anywhere in the text, as its anchors allow; otherwise it is literal text that
  // must match the whole text. In a regular expression "\{" is a brace and "{2}" a
  // count; the holes take its capturing groups, so it groups with (?:...).
  bool regex = false;
  Kind plain = Kind::Number;  // what a hole written without a kind stands for
  bool distinct = false;      // different names must stand for different values
};

// What each name of a pattern stood for.
using Bindings = std::map<std::string, std::string>;

// The values the names stood for in `text` (those of `known` included), or nothing when
// `text` does not match `pattern`: matchHoles("pid={p}\nchild of {p} ({a:hex})\n", out).
// A hole of no known kind ("{n:nokind}") fails the test.
std::optional<Bindings> matchHoles(std::string_view pattern, std::string_view text,
                                   const Reading& how = {}, const Bindings& known = {});
// What of `patterns` the lines of `text` lack, "" when they hold all: each pattern, a
// regular expression with holes (words by default), must match a line after the line
// that matched the pattern before it, with the names bound so far.
std::string linesLacking(std::string_view text, const std::vector<std::string>& patterns);
// The regular expression that matchHoles looks for, with each name's first appearance
// its capturing group, in order: for a test that replaces what a pattern matches.
std::string regexOf(std::string_view pattern, const Reading& how = {}, const Bindings& known = {});

// ---- Terminal sessions -----------------------------------------------------------------

// The fourteen programs (the executable files of the build's bin folder) linked into
// `dir`, so that commands run there start them as ./NAME.
void linkPrograms(const std::filesystem::path& dir);

// What a session's commands printed.
struct Transcript {
  std::vector<std::vector<std::string>> printed;  // for each command, its lines
  bool complete = false;  // the shell reached the end: printed has a row for each command
  Result result;          // the shell's run, everything it printed in `out`
};
// Runs `commands` in order in one shell in `cwd`, on a pseudo-terminal as a reader would
// see them, standard error shown with standard output. A marker (the byte 036) written
// before each command separates what the commands print.
Transcript runOnTerminal(const std::vector<std::string>& commands, const std::filesystem::path& cwd,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The lines of `text`, without their newlines.
std::vector<std::string> splitLines(std::string_view text);
// Lines shown in a failure message, each indented by four blanks on a line of its own.
std::string indented(const std::vector<std::string>& lines);

// What a fake outside command recorded about how it was started.
struct FakeRun {
  std::vector<std::string> argv;
  std::map<int, std::string> fds;  // each open descriptor and what it refers to
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string cwd;
  std::string input;  // what it read on standard input
};

// A fresh directory for each test, removed afterwards; the program runs in work().
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path work() const { return root_ / "work"; }
  // The runs' TMPDIR, so that what they write anywhere stays in the test's directory.
  std::filesystem::path scratch() const { return root_ / "tmp"; }
  // The directory of the fake commands, for Search::FakesFirst and FakesOnly.
  std::filesystem::path fakeBin() const { return root_ / "fakebin"; }

  void writeFile(const std::filesystem::path& relative, std::string_view bytes,
                 unsigned mode = 0644);
  std::string readFile(const std::filesystem::path& relative) const;
  bool exists(const std::filesystem::path& relative) const;

  // A Launch of the named program in work(), with argument zero as a user would type it.
  Launch launch(std::string_view name, std::vector<std::string> args = {},
                Conditions when = {}) const;
  // Runs it.
  Result run(std::string_view name, std::vector<std::string> args = {}, Conditions when = {}) const;

  // Installs the fake command under `name` in fakeBin(): its `mode` is "cat" (copy
  // standard input to output), "read" (read it, write nothing), "none" (leave it alone)
  // or "signal N" (read it, then end by signal N); it exits with `status`.
  void installFake(std::string_view name, std::string_view mode = "cat", int status = 0);
  // What the fake recorded; nothing if it never ran.
  std::optional<FakeRun> fakeRun(std::string_view name) const;

 private:
  std::filesystem::path root_;
};

// ---- Fault injection (faults.cpp) ------------------------------------------------------

namespace faults {

// How each function of a Fault is injected, and what it stands for.
struct Family {
  std::string_view function;   // Fault::function
  std::string_view syscalls;   // the system calls strace fails, or "" where only the shim can
  std::string_view shimCalls;  // the library calls the shim fails under this name
  bool onDescriptor;           // its calls act on a descriptor (counted on a file or a channel)
};
// The table, and the family of `function`; nothing for a function it does not hold.
const std::vector<Family>& families();
const Family* familyOf(std::string_view function);

// Whether the run's fault is injected by strace; whether the run preloads the shim.
bool atSystemCall(const Conditions& when);
bool usesShim(const Conditions& when);
// The shim's settings for the program's environment, LD_PRELOAD=`shim` first.
std::vector<std::string> shimSettings(const Conditions& when, const std::string& shim,
                                      const std::string& counts);
// Why the run's fault cannot be injected here, or nothing.
std::optional<std::string> impossible(const Conditions& when);
// Makes `path`, `argv` and `env` start the program under strace, which fails the chosen
// call. For a call on a descriptor that no file names, a dry run of the same launch under
// strace first finds which of its system calls that is (see injectionPoint).
void underStrace(const Launch& launch, std::string& path, std::vector<std::string>& argv,
                 std::vector<std::string>& env);

// One system call as strace -f -y records it: "1234 read(3<pipe:[5678]>, ..." gives
// pid 1234, name "read", object "pipe:[5678]" (empty for a call on no descriptor).
struct TracedCall {
  pid_t pid;
  std::string name;
  std::string object;
};
std::vector<TracedCall> parseTrace(std::string_view trace);
// Where strace must fail the call that `fault` names, given a dry run's calls: the system
// call and its count in the process (strace counts each process and each system call
// apart, a forked child from the fork, the loader's calls included), for the program's
// own Nth call (on a descriptor, one not on a library, the loader's cache, /proc or /sys).
// Nothing when no process makes that call; an explanation in `why` when they disagree.
struct Point {
  std::string syscall;
  int when = 0;
};
std::optional<Point> injectionPoint(const std::vector<TracedCall>& calls, pid_t started,
                                    const Fault& fault, std::string* why = nullptr);

}  // namespace faults

// A parameterised ProgramTest whose rows are of type Row.
template <class Row>
class Table : public ProgramTest, public ::testing::WithParamInterface<Row> {};

}  // namespace harness
