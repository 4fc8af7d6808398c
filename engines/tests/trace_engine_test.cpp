// The trace engine (engines/trace) on recorded traces: the tour's own runs under --strace
// and draw-descriptors' runs, kept in engines/tests/traces as the engine read them, with
// what binutils answered it (engines/tests/record-traces records them again). Each row
// states one behaviour, written by hand: the whole table a process holds after a call,
// the call its two halves make, what the view leaves out and keeps, the line of code
// named for a call, the moment and the descriptors of a picture. What a run cannot fix
// beforehand (a pid, a pipe's inode, the terminal's name) is a hole: {A} stands for the
// same word wherever it appears in a row, and different names for different words.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;

const fs::path traces = fs::path(HARNESS_SOURCE_DIR) / "engines" / "tests" / "traces";

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A recorded run, read as the engine reads it, and replayed.
struct Recorded {
  trace::Run run;
  std::string answers;
  trace::Trace trace;
  std::unique_ptr<trace::Replay> replay;
  std::string dir;  // the directory the commands ran in
};

Recorded load(const std::string& name) {
  Recorded r;
  std::optional<trace::Run> run = trace::loadRun((traces / name).string(), r.answers);
  EXPECT_TRUE(run) << "no recorded run " << name << " in " << traces;
  if (!run) return r;
  r.run = *run;
  r.trace = trace::readTrace(r.run.trace);
  r.replay = std::make_unique<trace::Replay>(r.trace, r.run.first);
  r.dir = r.run.dir.empty() ? trace::workingDirectory(r.trace) : r.run.dir;
  return r;
}

// The processes a row names: the shell that ran the command (the trace's first process),
// the program (the first process that executed ./NAME, from that execve on), the
// program's first child. Each with the line from which its calls count.
struct Process {
  std::string pid;
  std::size_t from = 0;
};
Process processOf(const Recorded& r, const std::string& who) {
  if (who == "shell") return {r.replay->root(), 0};
  Process program;
  static const std::regex started(R"(^execve\("\./.*\) += 0$)");
  for (std::size_t i = 0; i < r.trace.lines.size() && program.pid.empty(); i++)
    if (r.trace.lines[i].part != trace::Part::Start && std::regex_match(r.trace.callAt(i), started))
      program = {r.trace.lines[i].pid, r.trace.began[i]};
  if (who == "program") return program;
  for (const trace::Step& step : r.replay->steps())
    if (step.pid == program.pid && step.line >= program.from && !step.child.empty() && !step.shares)
      return {step.child, step.line};
  return {};
}
std::string pidOf(const Recorded& r, const std::string& who) { return processOf(r, who).pid; }

// The working directory left out of a text, as the view shows it.
std::string relative(std::string text, const std::string& dir) {
  return dir.empty() ? text : trace::replaceAll(std::move(text), dir + "/", "");
}

std::optional<harness::Bindings> matches(const std::string& pattern, const std::string& text) {
  return harness::matchHoles(pattern, text,
                             {.regex = false, .plain = harness::Kind::Word, .distinct = true});
}

// A row named after its fixture, without the dashes a test's name may not hold.
struct FixtureName {
  std::string operator()(const ::testing::TestParamInfo<std::string>& row) const {
    std::string name = row.param;
    std::erase(name, '-');
    return name;
  }
};

// ---- The tables ----------------------------------------------------------------------

// The table a process holds after one of its calls: the `nth` call (from 0) of `who` that
// matches `call` (a regular expression for the call whole); for a fork, the new process's
// table as it starts.
struct TableRow {
  const char* name;
  const char* fixture;
  const char* who;
  const char* call;
  std::string table;
  int nth = 0;
};
void PrintTo(const TableRow& row, std::ostream* os) { *os << row.name; }

// The terminal is {T}; a pipe's or a socket's inode {A}, {B}; the tour's output file {O}
// and the pipe of a command's standard output {P}.
const std::vector<TableRow> tables = {
    // pipe2: the reading end, then the writing end, of one pipe.
    {"pipe2_BothEnds", "chantalk-pause-pipe", "program", R"(^pipe2\(.*)",
     "0 /dev/null r, 1 pipe:[{P}] w, 2 {O} w, 3 pipe:[{A}] r, 4 pipe:[{A}] w"},
    {"pipe2_Second", "chantalk-pause-pipe", "program", R"(^pipe2\(.*)",
     "0 /dev/null r, 1 pipe:[{P}] w, 2 {O} w, 3 pipe:[{A}] r, 4 pipe:[{A}] w, 5 pipe:[{B}] r, "
     "6 pipe:[{B}] w",
     1},
    // fork: the child starts with a copy of every descriptor.
    {"fork_ChildCopiesAll", "chantalk-pause-pipe", "program", R"(^clone\(.*)",
     "0 /dev/null r, 1 pipe:[{P}] w, 2 {O} w, 3 pipe:[{A}] r, 4 pipe:[{A}] w, 5 pipe:[{B}] r, "
     "6 pipe:[{B}] w"},
    // close: the one descriptor goes, in the closing process alone.
    {"close_ChildsFirst", "chantalk-pause-pipe", "child", R"(^close\(3<pipe:.*)",
     "0 /dev/null r, 1 pipe:[{P}] w, 2 {O} w, 4 pipe:[{A}] w, 5 pipe:[{B}] r, 6 pipe:[{B}] w"},
    {"close_ChildKeepsTheEndsItUses", "chantalk-pause-pipe", "child", R"(^close\(6<pipe:.*)",
     "0 /dev/null r, 1 pipe:[{P}] w, 2 {O} w, 4 pipe:[{A}] w, 5 pipe:[{B}] r"},
    {"close_ParentKeepsTheEndsItUses", "chantalk-pause-pipe", "program", R"(^close\(4<pipe:.*)",
     "0 /dev/null r, 1 pipe:[{P}] w, 2 {O} w, 3 pipe:[{A}] r, 6 pipe:[{B}] w"},
    // socketpair: two sockets, each for reading and writing.
    {"socketpair_TwoSockets", "pairtalk-pause", "program", R"(^socketpair\(.*)",
     "0 {T} rw, 1 {T} rw, 2 {T} rw, 3 socket:[{A}] rw, 4 socket:[{B}] rw"},
    {"socketpair_ForkCopiesBoth", "pairtalk-pause", "program", R"(^clone\(.*)",
     "0 {T} rw, 1 {T} rw, 2 {T} rw, 3 socket:[{A}] rw, 4 socket:[{B}] rw"},
    {"socketpair_ParentClosesOne", "pairtalk-pause", "program", R"(^close\(3<socket:.*)",
     "0 {T} rw, 1 {T} rw, 2 {T} rw, 4 socket:[{B}] rw"},
    {"socketpair_ChildClosesTheOther", "pairtalk-pause", "child", R"(^close\(4<socket:.*)",
     "0 {T} rw, 1 {T} rw, 2 {T} rw, 3 socket:[{A}] rw"},
    // shutdown closes no descriptor.
    {"shutdown_KeepsTheDescriptor", "pairtalk-pause", "child", R"(^shutdown\(.*)",
     "0 {T} rw, 1 {T} rw, 2 {T} rw, 3 socket:[{A}] rw"},
    // openat: the new descriptor, with the access mode asked for.
    {"openat_ReadOnly", "filesort", "program", R"(^openat\(AT_FDCWD<[^>]*>, "animals".*)",
     "0 /dev/null r, 1 {O} w, 2 {O} w, 3 animals r"},
    {"openat_WriteOnly", "filesort", "program", R"(^openat\(AT_FDCWD<[^>]*>, "results".*)",
     "0 /dev/null r, 1 {O} w, 2 {O} w, 3 animals r, 4 results w"},
    {"openat_OfFopen", "streamwrite", "program", R"(^openat\(AT_FDCWD<[^>]*>, "out\.txt".*)",
     "0 /dev/null r, 1 {O} w, 2 {O} w, 3 out.txt w"},
    // dup2: the target refers to what the source does, and the source stays.
    {"dup2_OntoStandardInput", "filesort", "program", R"(^dup2\(3<.*)",
     "0 animals r, 1 {O} w, 2 {O} w, 3 animals r, 4 results w"},
    {"dup2_OntoStandardOutput", "filesort", "program", R"(^dup2\(4<.*)",
     "0 animals r, 1 results w, 2 {O} w, 3 animals r, 4 results w"},
    {"dup2_ThenClose", "filesort", "program", R"(^close\(3<[^>]*/animals>.*)",
     "0 animals r, 1 results w, 2 {O} w, 4 results w"},
    {"dup2_ChildOntoStandardInput", "sortfeed", "child", R"(^dup2\(5<.*)",
     "0 lines r, 1 {O} w, 2 {O} w, 3 pipe:[{A}] r, 4 pipe:[{A}] w, 5 lines r"},
    {"close_ChildsCopyOfTheFile", "sortfeed", "child", R"(^close\(5<[^>]*/lines>.*)",
     "0 lines r, 1 {O} w, 2 {O} w, 3 pipe:[{A}] r, 4 pipe:[{A}] w"},
    {"close_ChildsReadingEnd", "sortfeed", "child", R"(^close\(3<pipe:.*)",
     "0 lines r, 1 {O} w, 2 {O} w, 4 pipe:[{A}] w"},
    {"dup2_ChildOntoStandardOutput", "sortfeed", "child", R"(^dup2\(4<.*)",
     "0 lines r, 1 pipe:[{A}] w, 2 {O} w, 4 pipe:[{A}] w"},
    {"close_ChildsWritingEnd", "sortfeed", "child", R"(^close\(4<pipe:.*)",
     "0 lines r, 1 pipe:[{A}] w, 2 {O} w"},
    // execve keeps every descriptor that is not close-on-exec.
    {"execve_KeepsTheTable", "sortfeed", "child", R"(^execve\("/usr/bin/sort".* = 0$)",
     "0 lines r, 1 pipe:[{A}] w, 2 {O} w"},
    {"execve_OfFilesort", "filesort", "program", R"(^execve\("/usr/bin/sort".* = 0$)",
     "0 animals r, 1 results w, 2 {O} w"},
    // dup and fcntl(F_GETFL), perror's, and its close of the copy.
    {"dup_PerrorsCopy", "rawwrite-missing", "program", R"(^dup\(2<.*)",
     "0 /dev/null r, 1 {O} w, 2 {O} w, 3 {O} w"},
    {"fcntl_GetFlagsChangesNothing", "rawwrite-missing", "program", R"(^fcntl\(3<.*F_GETFL.*)",
     "0 /dev/null r, 1 {O} w, 2 {O} w, 3 {O} w"},
    {"close_PerrorsCopy", "rawwrite-missing", "program", R"(^close\(3<[^>]*/tour\.out>.*)",
     "0 /dev/null r, 1 {O} w, 2 {O} w"},
    // The shell's own redirections: exec 7> opens the file, dup2 puts it on 7 and the
    // first descriptor is closed; the program and what it becomes inherit 7.
    {"shell_ExecOpens", "filesort-fd7", "shell", R"(^openat\(AT_FDCWD<[^>]*>, "extra\.txt".*)",
     "0 /dev/null r, 1 {O} w, 2 {O} w, 3 extra.txt w"},
    {"shell_ExecDup2sOnto7", "filesort-fd7", "shell", R"(^dup2\(3<[^>]*>, 7\).*)",
     "0 /dev/null r, 1 {O} w, 2 {O} w, 3 extra.txt w, 7 extra.txt w"},
    {"shell_ExecCloses", "filesort-fd7", "shell", R"(^close\(3<[^>]*/extra\.txt>\).*)",
     "0 /dev/null r, 1 {O} w, 2 {O} w, 7 extra.txt w"},
    {"shell_ForkHandsOn7", "filesort-fd7", "shell", R"(^clone\(.*)",
     "0 /dev/null r, 1 {O} w, 2 {O} w, 7 extra.txt w"},
    {"shell_ProgramStartsWith7", "filesort-fd7", "program", R"(^execve\("\./filesort".*)",
     "0 /dev/null r, 1 {O} w, 2 {O} w, 7 extra.txt w"},
    {"shell_SortInherits7", "filesort-fd7", "program", R"(^execve\(".*/stand-in/sort".* = 0$)",
     "0 animals r, 1 results w, 2 {O} w, 7 extra.txt w"},
    // A redirection of the shell's builtin echo saves descriptor 1 with fcntl(F_DUPFD),
    // the copy close-on-exec, and puts it back with dup2 afterwards.
    {"shell_SavesWithFDupfd", "filesort-fd7", "shell", R"(^fcntl\(1<[^>]*>, F_DUPFD, 10\).*)",
     "0 /dev/null r, 1 {O} w, 2 {O} w, 3 .status w, 7 extra.txt w, {S} {O} w"},
    {"shell_RedirectsTheEcho", "filesort-fd7", "shell", R"(^dup2\(3<[^>]*>, 1<.*)",
     "0 /dev/null r, 1 .status w, 2 {O} w, 3 .status w, 7 extra.txt w, {S} {O} w"},
    {"shell_RestoresWithDup2", "filesort-fd7", "shell",
     R"(^dup2\([0-9]+<[^>]*>, 1<[^>]*\.status>\).*)",
     "0 /dev/null r, 1 {O} w, 2 {O} w, 7 extra.txt w, {S} {O} w"},
    // An execve closes a close-on-exec descriptor: the copy of filesort marks 7 so.
    {"fcntl_SetCloseOnExecChangesNothingYet", "filesort-cloexec", "program",
     R"(^fcntl\(7<.*F_SETFD, FD_CLOEXEC\).*)", "0 animals r, 1 results w, 2 {O} w, 7 extra.txt w"},
    {"execve_DropsCloseOnExec", "filesort-cloexec", "program",
     R"(^execve\(".*/stand-in/sort".* = 0$)", "0 animals r, 1 results w, 2 {O} w"},
    {"execve_DropsTheShellsCloseOnExecCopy", "filesort-fd7", "program",
     R"(^execve\("/usr/bin/ls".*)", "0 animals r, 1 results w, 2 {O} w, 7 extra.txt w"},
    // A thread shares its process's table; the shell's fork of the program copies its own.
    {"clone3_ThreadSharesTheTable", "notepass", "program", R"(^clone3\(.*)",
     "0 /dev/null r, 1 {O} w, 2 {O} w"},
    {"fork_OfTheShell", "notepass", "shell", R"(^clone\(.*)", "0 /dev/null r, 1 {O} w, 2 {O} w"},
    {"fork_IntoAFile", "twinproc-killed", "program", R"(^clone\(.*)",
     "0 /dev/null r, 1 twin.out w, 2 {O} w"},
};

class Tables : public ::testing::TestWithParam<TableRow> {};

TEST_P(Tables, HoldWhatEachCallLeaves) {
  const TableRow& row = GetParam();
  const Recorded r = load(row.fixture);
  ASSERT_TRUE(r.replay);
  const Process process = processOf(r, row.who);
  const std::string& pid = process.pid;
  ASSERT_FALSE(pid.empty()) << "no " << row.who << " in " << row.fixture;
  const std::regex call(row.call);
  int seen = 0;
  for (const trace::Step& step : r.replay->steps()) {
    if (step.pid != pid || step.line < process.from || !std::regex_match(step.call, call) ||
        seen++ < row.nth)
      continue;
    const trace::Table& table = step.child.empty() ? step.after : step.childTable;
    const std::string shown = relative(trace::listing(table), r.dir);
    EXPECT_TRUE(matches(row.table, shown)) << "after " << step.call << "\n  the table is " << shown
                                           << "\n  the row says " << row.table;
    return;
  }
  FAIL() << "no call of the " << row.who << " (" << pid << ") matches " << row.call;
}

INSTANTIATE_TEST_SUITE_P(Each, Tables, ::testing::ValuesIn(tables), harness::RowName());

// Every descriptor that strace names in a program's call is what the replay holds: none
// is ever missing from a table, none left in it after its close.
class Agreement : public ::testing::TestWithParam<std::string> {};

TEST_P(Agreement, TheReplayHoldsWhatStraceNames) {
  const Recorded r = load(GetParam());
  ASSERT_TRUE(r.replay);
  const Process program = processOf(r, "program");
  ASSERT_FALSE(program.pid.empty());
  std::set<std::string> ours = {program.pid};
  auto counts = [&](const trace::Step& step) {
    return ours.contains(step.pid) && (step.pid != program.pid || step.line >= program.from);
  };
  for (const trace::Step& step : r.replay->steps())
    if (counts(step) && !step.child.empty()) ours.insert(step.child);
  int steps = 0;
  for (const trace::Step& step : r.replay->steps()) {
    if (!counts(step)) continue;
    steps++;
    EXPECT_FALSE(step.disagreed) << step.call << ": the table held "
                                 << (step.disagreed->empty() ? "nothing" : *step.disagreed);
  }
  EXPECT_GT(steps, 0);
}

INSTANTIATE_TEST_SUITE_P(Each, Agreement,
                         ::testing::Values("chantalk-pause-pipe", "pairtalk-pause", "sortfeed",
                                           "filesort", "filesort-fd7", "filesort-cloexec",
                                           "rawwrite-missing", "streamwrite", "notepass",
                                           "parmatmul-4", "chantalk-nobody", "pictures-chantalk",
                                           "pictures-pairtalk", "pictures-sortfeed",
                                           "pictures-filesort"),
                         FixtureName());

// The close-on-exec mark, in a trace written for it: O_CLOEXEC on openat and on pipe2
// sets it, dup2's copy is without it (the kernel clears it on the new descriptor), and an
// execve closes the marked ones.
TEST(Tables, AnExecClosesTheDescriptorsMarkedCloseOnExec) {
  const trace::Trace t = trace::readTrace(
      "100 openat(AT_FDCWD</w>, \"f\", O_RDONLY|O_CLOEXEC) = 3</w/f>\n"
      "100 pipe2([4<pipe:[11]>, 5<pipe:[11]>], O_CLOEXEC) = 0\n"
      "100 dup2(3</w/f>, 6) = 6</w/f>\n"
      "100 openat(AT_FDCWD</w>, \"g\", O_WRONLY|O_CREAT|O_TRUNC, 0666) = 7</w/g>\n"
      "100 execve(\"/bin/true\", [\"true\"], 0x7ffd0 /* 1 var */) = 0\n");
  const trace::Replay replay(t, {{0, {.object = "/dev/null", .mode = "r"}}});
  ASSERT_FALSE(replay.steps().empty());
  const trace::Step& exec = replay.steps().back();
  ASSERT_EQ(exec.call.substr(0, 7), "execve(");
  EXPECT_EQ(trace::listing(exec.before),
            "0 /dev/null r, 3 /w/f r, 4 pipe:[11] r, 5 pipe:[11] w, 6 /w/f r, 7 /w/g w");
  EXPECT_EQ(trace::listing(exec.after), "0 /dev/null r, 6 /w/f r, 7 /w/g w");
}

// ---- The halves of a call ---------------------------------------------------------------

// A call that strace cut in two, "call(args <unfinished ...>" and later "<... call
// resumed>rest", is the one call its two halves make, in the process that made it.
struct JoinRow {
  const char* name;
  const char* fixture;
  const char* who;
  std::string call;  // the call whole, its padding before " = " taken out
};
void PrintTo(const JoinRow& row, std::ostream* os) { *os << row.name; }

const std::vector<JoinRow> joins = {
    // With pause the parent's second read waits a second, while the child writes.
    {"ReadResumedAfterTheChildsWrite", "chantalk-pause-pipe", "program",
     R"(read(3<pipe:[{A}]>, "second message from child to parent\n", 255) = 36)"},
    {"WaitResumedAtTheChildsEnd", "chantalk-pause-pipe", "program",
     "wait4({C}, [{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = {C}"},
    {"ReadOfASocket", "pairtalk-pause", "program",
     R"(read(4<socket:[{A}]>, "second message from child to parent\n", 255) = 36)"},
};

std::string unpadded(const std::string& call) {
  static const std::regex padding(R"(\)  +=)");
  return std::regex_replace(call, padding, ") =");
}

class Joins : public ::testing::TestWithParam<JoinRow> {};

TEST_P(Joins, MakeTheWholeCall) {
  const JoinRow& row = GetParam();
  const Recorded r = load(row.fixture);
  const std::string pid = pidOf(r, row.who);
  ASSERT_FALSE(pid.empty());
  std::vector<std::string> cut;
  for (std::size_t i = 0; i < r.trace.lines.size(); i++) {
    const trace::Line& line = r.trace.lines[i];
    if (line.part != trace::Part::Start || line.pid != pid) continue;
    const std::string whole = unpadded(r.trace.whole[i]);
    if (matches(row.call, whole)) {
      ASSERT_NE(r.trace.ended[i], trace::Trace::none) << whole;
      const trace::Line& end = r.trace.lines[r.trace.ended[i]];
      EXPECT_EQ(end.pid, pid) << "the half that returned is the same process's";
      EXPECT_EQ(end.part, trace::Part::End);
      return;
    }
    cut.push_back(whole);
  }
  FAIL() << "no call cut in two of " << row.who << " " << pid << " is " << row.call
         << "; those there are:\n"
         << harness::indented(cut);
}

INSTANTIATE_TEST_SUITE_P(Each, Joins, ::testing::ValuesIn(joins), harness::RowName());

// ---- The view ---------------------------------------------------------------------------

// The view of a recorded run, with the answers binutils gave when it was recorded.
std::string viewOf(const Recorded& r, const trace::ViewOptions* options = nullptr) {
  std::vector<std::string> unanswered;
  const std::unique_ptr<trace::Tools> tools = trace::recordedTools(r.answers, unanswered);
  trace::Run run = r.run;
  if (options != nullptr) run.view = *options;
  const std::string shown = trace::showView(run, *tools);
  EXPECT_EQ(unanswered, std::vector<std::string>{})
      << "record the traces again (engines/tests/record-traces)";
  return shown;
}

// What a view shows, and what it leaves out: each row a fixture, the lines the view must
// hold in this order (regular expressions for whole lines, {X} holes for words), and
// lines it must not hold anywhere.
struct ViewRow {
  const char* name;
  const char* fixture;
  std::vector<std::string> lines{};
  std::vector<std::string> never{};
};
void PrintTo(const ViewRow& row, std::ostream* os) { *os << row.name; }

const std::string anyLine = R"(^.*$)";

const std::vector<ViewRow> views = {
    // The dynamic loader's calls are left out, even where the working directory's name
    // ends like a library's: the scratch directory was "libtour.so.1 x".
    {"LeavesOutTheLoader",
     "filesort",
     {R"re(^    {P} openat\(AT_FDCWD, "animals", O_RDONLY\) = 3<animals>$)re"},
     {R"re(ld\.so|\.so(\.[0-9]+)*[">])re"}},
    {"KeepsCallsInADirectoryNamedLikeALibrary",
     "rawwrite-missing",
     {R"re(^    {P} openat\(AT_FDCWD, "missing\.txt", O_RDWR\) = -1 ENOENT .*$)re",
      R"re(^    {P} dup\(2<[^>]*>\) = 3<[^>]*>$)re", R"re(^    {P} close\(3<[^>]*>\) = 0$)re",
      R"re(^    {P} write\(2<[^>]*>, "open error: No such file or directory\\n", 38\) = 38$)re"}},
    // Paths inside the working directory are shown relative to it.
    {"ShowsPathsRelative",
     "streamwrite",
     {R"re(^    {P} openat\(AT_FDCWD, "out\.txt", O_WRONLY\|O_CREAT\|O_TRUNC, 0666\) = 3<out\.txt>$)re",
      R"re(^    fds {P}: 0 /dev/null r, 1 [^,]+ w, 2 [^,]+ w, 3 out\.txt w$)re"},
     {R"re(libtour\.so\.1 x)re"}},
    // Of execvp's PATH search only the try that worked shows.
    {"ShowsTheLastTryOfAPathSearch",
     "sortfeed",
     {R"re(^    {C} execve\("/usr/bin/sort", \["sort"\], .*\) = 0$)re"},
     {R"re(execve\(.*sort.* = -1 ENOENT)re"}},
    // The shell's calls are left out but its kill, marked so.
    {"ShowsTheShellsKill",
     "twinproc-killed",
     {R"re(^    {P} clone\(.*\) = {C}$)re",
      R"re(^    {S} kill\({C}, SIGTERM\) = 0   \(the shell\)$)re",
      R"re(^    {C} --- SIGTERM \{si_signo=SIGTERM, si_code=SI_USER, si_pid={S}, .*$)re",
      R"re(^    {C} \+\+\+ killed by SIGTERM \+\+\+$)re"},
     {R"re(^    [0-9]+ (execve|openat|close)\()re", R"re(^        from )re"}},
    // The thread steps: the shell's fork that started the program, then the program's
    // clone3, which no table follows.
    {"ShowsTheShellsForkBesideTheThreads",
     "notepass",
     {R"re(^    {S} clone\(child_stack=NULL, flags=CLONE_CHILD_CLEARTID\|CLONE_CHILD_SETTID\|SIGCHLD, .*\) = {P}   \(the shell\)$)re",
      R"re(^    {P} clone3\(\{flags=CLONE_VM\|CLONE_FS\|CLONE_FILES\|CLONE_SIGHAND\|CLONE_THREAD\|.*\) = [0-9]+$)re"},
     {R"re(^    fds )re", R"re(^    [0-9]+ (execve|openat|rt_sigprocmask)\()re"}},
    // A call that waits shows where it began and where it returned, when a call shown
    // came between; else it is one line.
    {"ShowsTheHalvesOfAWait",
     "pairtalk-pause",
     // pause: the child sleeps a second before its second message, while the parent reads.
     {R"re(^    {P} read\(4<socket:\[{B}\]>, <unfinished \.\.\.>$)re",
      R"re(^    {C} write\(3<socket:\[{A}\]>, "second message from child to parent\\n", 36\) = 36$)re",
      R"re(^    {P} <\.\.\. read resumed>"second message from child to parent\\n", 255\) = 36$)re"},
     {R"re(<\.\.\. (close|clone|dup2|execve|pipe2|socketpair|shutdown) resumed>)re"}},
    {"JoinsACallThatReturnsAtOnce",
     "chantalk-pause-pipe",
     {R"re(^    {P} pipe2\(\[3<pipe:\[{A}\]>, 4<pipe:\[{A}\]>\], 0\) = 0$)re",
      R"re(^    {P} clone\(child_stack=NULL, .*\) = {C}$)re"},
     {R"re(<\.\.\. (close|clone|dup2|execve|pipe2) resumed>)re"}},
};

class Views : public ::testing::TestWithParam<ViewRow> {};

TEST_P(Views, ShowWhatTheyShould) {
  const ViewRow& row = GetParam();
  const Recorded r = load(row.fixture);
  const std::string shown = viewOf(r);
  const std::vector<std::string> lines = harness::splitLines(shown);
  EXPECT_EQ(harness::linesLacking(shown, row.lines), "") << "in\n" << shown;
  for (const std::string& pattern : row.never)
    for (const std::string& line : lines)
      EXPECT_FALSE(std::regex_search(line, std::regex(pattern))) << line;
}

INSTANTIATE_TEST_SUITE_P(Each, Views, ::testing::ValuesIn(views), harness::RowName());

// A futex call shows where pthread_join waits for a worker: where it waits on the word
// that clone3 gave for the thread's id (child_tid), with the thread's id as the value; the
// view shows each such wait of the trace, and no other futex call.
class ThreadJoins : public ::testing::TestWithParam<std::string> {};

TEST_P(ThreadJoins, ShowEachWaitForAThreadsEnd) {
  const Recorded r = load(GetParam());
  std::map<std::string, std::string> threadAt;  // child_tid address -> the thread's id
  std::vector<std::string> waits;               // the trace's futex waits on those words
  static const std::regex clone3(R"re(^clone3\(.*child_tid=(0x[0-9a-f]+),.*\) = ([0-9]+)$)re"),
      futex(R"re(^futex\((0x[0-9a-f]+), FUTEX_WAIT[A-Z_|]*, ([0-9]+),.*)re");
  std::smatch m;
  for (std::size_t i = 0; i < r.trace.lines.size(); i++) {
    if (r.trace.lines[i].part == trace::Part::Start) continue;
    const std::string call = unpadded(r.trace.callAt(i));
    if (std::regex_match(call, m, clone3)) threadAt[m[1]] = m[2];
    if (std::regex_match(call, m, futex) && threadAt.contains(m[1])) {
      EXPECT_EQ(threadAt[m[1]], m[2].str())
          << "a join waits on the word that holds the thread's id";
      waits.push_back(call);
    }
  }
  std::vector<std::string> shown;
  for (const std::string& line : harness::splitLines(viewOf(r)))
    if (std::regex_search(line, std::regex(R"re(^    [0-9]+ futex\()re")))
      shown.push_back(line.substr(line.find("futex(")));
  EXPECT_EQ(shown, waits);
  EXPECT_FALSE(threadAt.empty());
}

// A futex call on any other word (a lock's) is left out: here the recorded join's wait,
// copied with another address into the trace.
TEST(ThreadJoins, LeaveOutOtherFutexCalls) {
  Recorded r = load("notepass");
  const std::size_t at = r.run.trace.find(" futex(0x");
  ASSERT_NE(at, std::string::npos);
  const std::size_t start = r.run.trace.rfind('\n', at) + 1, end = r.run.trace.find('\n', at);
  std::string line = r.run.trace.substr(start, end - start);
  const std::size_t address = line.find("futex(0x") + 6;
  line.replace(address, line.find(',', address) - address, "0x5555deadbee0");
  r.run.trace.insert(start, line + "\n");
  const std::string shown = viewOf(r);
  EXPECT_EQ(shown.find("0x5555deadbee0"), std::string::npos) << shown;
  EXPECT_NE(shown.find(" futex(0x"), std::string::npos) << "the join's own wait stays:\n" << shown;
}

INSTANTIATE_TEST_SUITE_P(Each, ThreadJoins, ::testing::Values("notepass", "parmatmul-4"),
                         FixtureName());

// With two lanes the first program process stands on the left, every other on the right.
TEST(Lanes, PutTheParentLeftAndTheChildRight) {
  const Recorded r = load("pairtalk-pause");
  trace::ViewOptions options = r.run.view;
  options.width = 120;
  const std::vector<std::string> lines = harness::splitLines(viewOf(r, &options));
  const std::string parent = pidOf(r, "program"), child = pidOf(r, "child");
  const std::size_t lane = (120 - 3) / 2;
  int left = 0, right = 0;
  for (const std::string& line : lines) {
    ASSERT_GE(line.size(), lane + 2) << line;
    ASSERT_EQ(line.substr(lane, 2), " |") << line;
    if (line.starts_with(parent + " ")) left++;
    if (line.size() > lane + 3 && line.substr(lane + 3).starts_with(child + " ")) right++;
    EXPECT_FALSE(line.starts_with(child + " ")) << line;
  }
  EXPECT_GT(left, 5);
  EXPECT_GT(right, 5);
}

// ---- The line of code of each call ------------------------------------------------------

// The site named under the first line of the view that matches `call`, and the note
// under it if `note` is given.
struct SiteRow {
  const char* name;
  const char* fixture;
  std::string call;
  std::string site;
  std::string note = "";
};
void PrintTo(const SiteRow& row, std::ostream* os) { *os << row.name; }

const std::vector<SiteRow> sites = {
    // The library function the program called, named by the program's own call of it.
    {"PerrorsWriteOnAWriteOnlyDescriptor", "greeter-full", R"re(write\(2<.*"write error: )re",
     R"re(^        from perror, basics/greeter\.cpp:[0-9]+: .*perror\("write error"\).*$)re"},
    {"FopensOpenat", "streamwrite", R"re(openat\(AT_FDCWD, "out\.txt")re",
     R"re(^        from fopen, files/streamwrite\.cpp:[0-9]+: FILE\* fd = fopen\(argv\[1\], "w"\);$)re"},
    {"TheFlushGreeterChecks", "greeter-full", R"re(write\(1</dev/full>)re",
     R"re(^        from fflush, basics/greeter\.cpp:[0-9]+: if \(fflush\(stdout\) == EOF.*$)re"},
    {"AWrapperOfTheSameNameIsNotNamed", "rawwrite-missing",
     R"re(openat\(AT_FDCWD, "missing\.txt")re",
     R"re(^        from open, files/rawwrite\.cpp:[0-9]+: int fd = open\(argv\[1\], O_RDWR\);$)re"},
    {"ExecvpsExecve", "filesort", R"re(execve\("/usr/bin/sort")re",
     R"re(^        from execvp, processes/filesort\.cpp:[0-9]+: execvp\("sort", sort_args\.data\(\)\);$)re"},
    // A tail call: sendMessages ends by jumping to write, and its line is found there.
    {"TheTailCallOfSendMessages", "chantalk-pause-pipe",
     R"re(write\(4<.*"second message from child)re",
     R"re(^        from channels/channel\.cpp:[0-9]+: \(void\)!write\(fd, second\.data\(\), second\.size\(\)\);$)re",
     R"re(^        \(a tail call: sendMessages ends by jumping to write, .* channels/chantalk\.cpp:[0-9]+\)$)re"},
    {"TheFirstWriteIsNoTailCall", "chantalk-pause-pipe",
     R"re(write\(4<.*"first message from child)re",
     R"re(^        from channels/channel\.cpp:[0-9]+: \(void\)!write\(fd, first\.data\(\), first\.size\(\)\);$)re"},
    // A flush at exit, after main returned.
    {"TheFlushAtExit", "lineecho-pipe", R"re(write\(1<pipe:\[[0-9]+\]>, "exit \\n", 6\))re",
     R"re(^        from exit, after main returned$)re"},
    // A thread's clone3, named by pthread_create's call just before it.
    {"TheClone3OfPthreadCreate", "notepass", R"re(clone3\()re",
     R"re(^        from pthread_create, threads/notepass\.cpp:[0-9]+: .*pthread_create\(&th, .*$)re",
     R"re(^        \(clone3's own stack trace ends inside the C library: .*\)$)re"},
    {"EachClone3OfPthreadCreate", "parmatmul-4", R"re(clone3\()re",
     R"re(^        from pthread_create, threads/parmatmul\.cpp:[0-9]+: .*pthread_create\(.*$)re"},
    {"TheFutexOfPthreadJoin", "notepass", R"re(futex\()re",
     R"re(^        from pthread_join, threads/notepass\.cpp:[0-9]+: .*pthread_join\(th, .*$)re"},
    // A copy of a program in another folder (the failure tour's, for the user nobody).
    {"ACopyInAnotherFolder", "chantalk-nobody", R"re(clone\(.*EAGAIN)re",
     R"re(^        from fork, channels/chantalk\.cpp:[0-9]+: pid_t child = fork\(\);$)re"},
    // A command a program became is named alone.
    {"TheCommandAProgramBecame", "sortfeed", R"re(write\(1<pipe:\[[0-9]+\]>, "line 1: )re",
     R"re(^        from sort \(not one of the programs: no line\)$)re"},
};

class Sites : public ::testing::TestWithParam<SiteRow> {};

TEST_P(Sites, NameTheLineThatMadeTheCall) {
  const SiteRow& row = GetParam();
  const Recorded r = load(row.fixture);
  const std::vector<std::string> lines = harness::splitLines(viewOf(r));
  const std::regex call(row.call), site(row.site), note(row.note);
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (!std::regex_search(lines[i], call) || lines[i].starts_with("        ")) continue;
    // A call shown in two halves has its site under the half where it returned.
    if (lines[i].ends_with(" <unfinished ...>")) {
      const std::string pid = lines[i].substr(4, lines[i].find(' ', 4) - 4);
      while (i + 1 < lines.size() && !lines[i].starts_with("    " + pid + " <... ")) i++;
    }
    ASSERT_LT(i + 1, lines.size());
    EXPECT_TRUE(std::regex_match(lines[i + 1], site)) << lines[i] << "\n" << lines[i + 1];
    if (!row.note.empty()) {
      ASSERT_LT(i + 2, lines.size());
      EXPECT_TRUE(std::regex_match(lines[i + 2], note)) << lines[i + 2];
    }
    return;
  }
  FAIL() << "no call matches " << row.call << " in\n" << harness::indented(lines);
}

INSTANTIATE_TEST_SUITE_P(Each, Sites, ::testing::ValuesIn(sites), harness::RowName());

// What objdump writes after a call or a jump, and the name the source gave the target.
struct CalleeRow {
  const char* name;
  const char* instruction;
  const char* callee;
};
void PrintTo(const CalleeRow& row, std::ostream* os) { *os << row.name; }

const std::vector<CalleeRow> callees = {
    {"ThroughThePlt", "call   1040 <write@plt>", "write"},
    {"ThroughTheGot", "call   *0x2fc3(%rip)        # 3fd8 <__libc_start_main@GLIBC_2.34>",
     "__libc_start_main"},
    {"AFunctionOfTheProgram",
     "call   1430 <sendMessages(int, std::basic_string_view<char, std::char_traits<char> >, bool)>",
     "sendMessages"},
    {"AJumpInsideAFunction", "jmp    1470 <sendMessages(int, bool)+0x40>", "sendMessages"},
    {"ATailJump", "jmp    1040 <write@plt>", "write"},
    {"NoTarget", "call   *%rax", ""},
};

class Callees : public ::testing::TestWithParam<CalleeRow> {};

TEST_P(Callees, AreNamedAsInTheSource) {
  EXPECT_EQ(trace::calleeName(GetParam().instruction), GetParam().callee);
}

INSTANTIATE_TEST_SUITE_P(Each, Callees, ::testing::ValuesIn(callees), harness::RowName());

// The lines of strace's output: a frame of -k goes to the call before it, its symbol
// taken from the last parentheses.
TEST(Lines, TakeTheFramesOfTheCallBeforeThem) {
  const std::vector<trace::Line> lines = trace::readLines(
      "17147 newfstatat(1</dev/null>, \"\", {st_mode=S_IFCHR|0666}, AT_EMPTY_PATH) = 0\n"
      " > /usr/lib/x86_64-linux-gnu/libc.so.6(_IO_printf+0xab) [0x5265b]\n"
      " > /work/build/bin/notepass(task1(void*)+0x19) [0x12d9]\n"
      " > /usr/bin/dash() [0xbcc0]\n"
      "1830  read(3<pipe:[870635]>,  <unfinished ...>\n"
      "1830  <... read resumed>\"\", 255) = 0\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].pid, "17147");
  ASSERT_EQ(lines[0].frames.size(), 3u);
  EXPECT_EQ(lines[0].frames[1].file, "/work/build/bin/notepass");
  EXPECT_EQ(lines[0].frames[1].symbol, "task1(void*)");
  EXPECT_EQ(lines[0].frames[1].offset, 0x19u);
  EXPECT_EQ(lines[0].frames[1].address, 0x12d9u);
  EXPECT_EQ(lines[0].frames[2].file, "/usr/bin/dash");
  EXPECT_EQ(lines[0].frames[2].symbol, "");
  EXPECT_FALSE(lines[0].frames[2].offset);
  EXPECT_EQ(lines[1].pid, "1830");
  EXPECT_EQ(lines[1].part, trace::Part::Start);
  EXPECT_EQ(lines[2].part, trace::Part::End);
  EXPECT_TRUE(lines[1].frames.empty());
}

// ---- The pictures -----------------------------------------------------------------------

// The engine draws from the recorded runs exactly the committed pictures (which name
// pipes and sockets by who holds them, so that any run of the programs draws them).
class Pictures : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(Pictures, AreTheCommittedOnes) {
  const auto& [program, folder] = GetParam();
  const Recorded r = load("pictures-" + program);
  const trace::Pictures drawn = trace::drawPictures(r.run);
  ASSERT_EQ(drawn.error, "");
  const fs::path committed = fs::path(HARNESS_SOURCE_DIR) / folder / (program + "-descriptors");
  EXPECT_EQ(drawn.before, readAll(committed.string() + "-before.dot"));
  EXPECT_EQ(drawn.after, readAll(committed.string() + ".dot"));
}

INSTANTIATE_TEST_SUITE_P(
    Each, Pictures,
    ::testing::Values(std::pair<std::string, std::string>{"chantalk", "channels"},
                      std::pair<std::string, std::string>{"pairtalk", "channels"},
                      std::pair<std::string, std::string>{"sortfeed", "channels"},
                      std::pair<std::string, std::string>{"filesort", "processes"}),
    [](const auto& p) { return p.param.first; });

// A moment of a picture: each process's role, its moment, and its descriptors 0 to the
// highest any held ("N OBJECT END", END a pipe's end or -), written by hand.
struct MomentRow {
  const char* name;
  const char* fixture;
  trace::Moment when;
  std::vector<std::string> processes;  // "ROLE: MOMENT: N OBJECT END, ..."
};
void PrintTo(const MomentRow& row, std::ostream* os) { *os << row.name; }

const std::vector<MomentRow> moments = {
    {"ChantalkRightAfterTheFork",
     "pictures-chantalk",
     trace::Moment::Before,
     {"parent: just after fork: 0 {T} -, 1 {T} -, 2 {T} -, 3 pipe:[{A}] read, 4 pipe:[{A}] write, "
      "5 pipe:[{B}] read, 6 pipe:[{B}] write",
      "child: just after fork: 0 {T} -, 1 {T} -, 2 {T} -, 3 pipe:[{A}] read, 4 pipe:[{A}] write, "
      "5 pipe:[{B}] read, 6 pipe:[{B}] write"}},
    {"ChantalkAtTheExchange",
     "pictures-chantalk",
     trace::Moment::After,
     {"parent: just before read(3): 0 {T} -, 1 {T} -, 2 {T} -, 3 pipe:[{A}] read, 4 closed -, "
      "5 closed -, 6 pipe:[{B}] write",
      "child: just before write(4): 0 {T} -, 1 {T} -, 2 {T} -, 3 closed -, 4 pipe:[{A}] write, "
      "5 pipe:[{B}] read, 6 closed -"}},
    {"PairtalkAtTheExchange",
     "pictures-pairtalk",
     trace::Moment::After,
     {"parent: just before read(4): 0 {T} -, 1 {T} -, 2 {T} -, 3 closed -, 4 socket:[{B}] -",
      "child: just before write(3): 0 {T} -, 1 {T} -, 2 {T} -, 3 socket:[{A}] -, 4 closed -"}},
    {"SortfeedRightAfterTheFork",
     "pictures-sortfeed",
     trace::Moment::Before,
     {"parent: just after fork: 0 {T} -, 1 {T} -, 2 {T} -, 3 pipe:[{A}] read, 4 pipe:[{A}] write",
      "child: just after fork: 0 {T} -, 1 {T} -, 2 {T} -, 3 pipe:[{A}] read, 4 pipe:[{A}] write"}},
    {"SortfeedsChildBecomingSort",
     "pictures-sortfeed",
     trace::Moment::After,
     {"parent: just before read(3): 0 {T} -, 1 {T} -, 2 {T} -, 3 pipe:[{A}] read, 4 closed -, "
      "5 closed -",
      "child: just before execve of sort: 0 lines -, 1 pipe:[{A}] write, 2 {T} -, 3 closed -, "
      "4 closed -, 5 closed -"}},
    {"FilesortBeforeItsCloses",
     "pictures-filesort",
     trace::Moment::Before,
     {"filesort: just before close(3): 0 animals -, 1 results -, 2 {T} -, 3 animals -, 4 results "
      "-"}},
    {"FilesortBecomingSort",
     "pictures-filesort",
     trace::Moment::After,
     {"filesort: just before execve of sort: 0 animals -, 1 results -, 2 {T} -, 3 closed -, "
      "4 closed -"}},
};

class Moments : public ::testing::TestWithParam<MomentRow> {};

TEST_P(Moments, HoldEachProcesssDescriptors) {
  const MomentRow& row = GetParam();
  const Recorded r = load(row.fixture);
  const trace::Derived derived = trace::derive(*r.replay, r.run.program, r.dir, row.when);
  ASSERT_EQ(derived.error, "");
  std::string shown, expected;
  for (const trace::ProcessAt& p : derived.facts.processes) {
    shown += p.role + ": " + p.moment + ":";
    for (std::size_t n = 0; n < p.descriptors.size(); n++)
      shown += (n ? ", " : " ") + std::to_string(n) + " " + p.descriptors[n].object + " " +
               p.descriptors[n].end;
    shown += "\n";
  }
  for (const std::string& p : row.processes) expected += p + "\n";
  EXPECT_TRUE(matches(expected, shown)) << "the processes are\n"
                                        << shown << "the row says\n"
                                        << expected;
}

INSTANTIATE_TEST_SUITE_P(Each, Moments, ::testing::ValuesIn(moments), harness::RowName());

// A trace that names a descriptor the table does not hold gives no picture, and says why:
// here the parent's first pipe2 is taken out of the recorded trace.
TEST(Moments, FailWhereTheTraceNamesAnotherDescriptor) {
  Recorded r = load("pictures-chantalk");
  std::istringstream in(r.run.trace);
  std::string edited;
  bool dropped = false;
  for (std::string line; std::getline(in, line);) {
    if (!dropped && line.find(" pipe2(") != std::string::npos) {
      dropped = true;
      continue;
    }
    edited += line + "\n";
  }
  ASSERT_TRUE(dropped);
  r.run.trace = edited;
  const trace::Pictures drawn = trace::drawPictures(r.run);
  EXPECT_THAT(drawn.error, ::testing::ContainsRegex("^the trace names descriptor [3-6] pipe:\\["));
  EXPECT_THAT(drawn.error, ::testing::HasSubstr("where the table holds nothing"));
}

// A close that the trace shows on the other pipe than the table holds at that number.
TEST(Moments, FailWhereTheTraceNamesAnotherObject) {
  Recorded r = load("pictures-chantalk");
  static const std::regex pipeOf(R"(pipe:\[([0-9]+)\])");
  std::vector<std::string> pipes;  // the inodes of the first two pipe2 calls
  std::istringstream in(r.run.trace);
  std::string edited;
  bool renamed = false;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.find(" pipe2(") != std::string::npos && std::regex_search(line, m, pipeOf))
      pipes.push_back(m[1]);
    if (!renamed && pipes.size() == 2 && line.find(" close(") != std::string::npos &&
        line.find("pipe:[" + pipes[0] + "]") != std::string::npos) {
      line.replace(line.find(pipes[0]), pipes[0].size(), pipes[1]);
      renamed = true;
    }
    edited += line + "\n";
  }
  ASSERT_TRUE(renamed);
  r.run.trace = edited;
  const trace::Pictures drawn = trace::drawPictures(r.run);
  EXPECT_THAT(drawn.error, ::testing::HasSubstr("pipe:[" + pipes[1] + "]"));
  EXPECT_THAT(drawn.error, ::testing::HasSubstr("where the table holds pipe:[" + pipes[0] + "]"));
}

}  // namespace
