// The tour runs to its end: every program's step ran, showed what that program shows,
// and each command in it ended with the status it should. The tour leaves nothing
// behind, uses no colour when its output is not a terminal, and runs one step by name.
// Without a scratch directory or without its programs it stops at once, with one line;
// an option it does not know, or options that cannot go together, stop it with 2. It
// stops only the processes it started, whatever mark it inherited, ends as soon as its
// output is gone, quietly and as SIGPIPE would end it, ends within a second of Ctrl-C
// with nothing left running, and ends with 1, saying so, when a run does not end with the
// whole status its step expects. A tour that waits for another's build says so. Every
// command it shows runs again, as it stands, in a plain shell.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "programs_list.h"
#include "tour_run.h"

namespace {

namespace fs = std::filesystem;

// A text that a command's output holds a number of times.
struct Count {
  std::string command;  // as the tour shows it after "$ "
  std::string text;
  size_t times;
};

struct StepCase {
  const char* name;
  std::vector<int> exits;          // the status of each command of the step, in order
  std::vector<std::string> shows;  // what the step's output must hold, in this order
  std::vector<Count> counts{};
};

const std::string script = "through script)\n";
const std::string chantalkPause =
    "parent received [first message from child to parent\n]\n"
    "parent received [second message from child to parent\n]\n"
    "child received [first message from parent to child\n]\n"
    "child received [second message from parent to child\n]\n";
const std::string readError = "read error: Is a directory\n";

// Into the test's pipe, the runs whose lesson needs a terminal still get one.
const std::vector<StepCase> steps = {
    // The line is only buffered: its write fails at the flush before the end.
    {"greeter",
     {0, 0, 1},
     {"$ ./greeter\nhello world \n[exit 0]\n",
      "$ ./greeter > /dev/full\nwrite error: No space left on device\n[exit 1]\n"}},
    {"lineecho", {0}, {"you wrote : abc\n\nyou wrote : this line\n"}},
    // Line-buffered on a terminal, the exit line comes before the unbuffered report; fully
    // buffered into a pipe and into a file, after it.
    {"buffering",
     {1, 0, 1, 0},
     {script + "$ ./lineecho < .\nexit \n" + readError + "[exit 1]\n",
      "$ ./lineecho < . | cat\n" + readError + "exit \n[exit 1 0]\n",
      "$ cat both.txt\n" + readError + "exit \n[exit 0]\n"}},
    {"arglist", {0}, {"argv[1]=one\nargv[2]=two words\nargv[3]=\n"}},
    {"argmean", {0, 0}, {"avg=333333.343750\n"}},
    {"rawwrite",
     {0, 0, 1},
     {"hello world\nt is longer than twelve\n",
      "$ ./rawwrite missing.txt\nopen error: No such file or directory\n"}},
    // The fprintf calls into /dev/full succeed; the failure comes at fclose's flush.
    {"streamwrite",
     {0, 1},
     {"I write on the standart output \n",
      "$ ./streamwrite /dev/full\nclose error: No space left on device\nI write on the "
      "standart output \n[exit 1]\n"}},
    // Before the fork the line is written on a terminal, and still buffered into a pipe.
    {"twinproc",
     {0, 0, 0, 0},
     {script + "$ ./twinproc\nbefore fork, ", "after fork in the child, child=0,",
      "$ ./twinproc | cat\nbefore fork, ", "before fork, ", " Return code : 0.\n",
      " Child didn't end normaly.\n killed by signal : 15.\n"},
     {{"./twinproc", "before fork, ", 1}, {"./twinproc | cat", "before fork, ", 2}}},
    // A descriptor the shell passed down reaches sort; one marked close-on-exec does not.
    {"filesort",
     {0, 0, 0, 0, 0, 0, 1, 0, 0},
     {"ant\ncat\nmole\nzebra\n",
      "$ exec 7> extra.txt; PATH=$PWD/stand-in:$PATH ./filesort; cat results\n0\n1\n2\n3\n7\n"
      "[exit 0]\n",
      "+    fcntl(7, F_SETFD, FD_CLOEXEC);\n     execvp(",
      "./filesort-cloexec; cat results\n0\n1\n2\n3\n[exit 0]\n"}},
    // A line printed before execvp: written on a terminal, lost at the exec into a pipe.
    {"unpackrun",
     {0, 0, 0, 1, 0, 0, 0},
     {"packed by the tour\n", "+    printf(\"unpackrun starts unzip\\n\");\n     execvp(",
      script + "$ rm note.txt && ./unpackrun-printf sample.zip\nunpackrun starts unzip\nArchive:",
      "$ rm note.txt && ./unpackrun-printf sample.zip | cat\nArchive:"}},
    // On a terminal the parent's reports come first; into a pipe the child's.
    {"chantalk",
     {0, 0, 0},
     {script + "$ ./chantalk\nparent received [first message from child to parent\n",
      "child received [first message from parent to child\n",
      script + "$ ./chantalk pause\n" + chantalkPause + "[exit 0]\n",
      "$ ./chantalk pause | cat\nchild received [first message from parent to child\n]\n"}},
    {"pairtalk", {0}, {script + "$ ./pairtalk pause\n" + chantalkPause}},
    {"sortfeed", {0, 0}, {"line 7: the pip]\nparent received [e brings"}},
    {"notepass", {0}, {"main thread reading msg: thread writing to msg\n"}},
    // Four workers on one processor, against one.
    {"parmatmul", {0, 0, 0}, {"$ ./parmatmul 400 1\nduration: ", "\n$ taskset -c "}},
};

// How many times `text` stands in `output`.
size_t timesIn(const std::string& output, const std::string& text) {
  size_t n = 0;
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) n++;
  return n;
}

using Tour = tour::Test;
using namespace std::chrono_literals;

// Each step of the tour, run alone (the steps run in parallel).
class TourStep : public tour::Test, public ::testing::WithParamInterface<StepCase> {};

TEST_P(TourStep, RunsAndEndsAsItShould) {
  const StepCase& step = GetParam();
  harness::Result r = tour({step.name});
  ASSERT_TRUE(r.exited(0)) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no colour when the output is not a terminal";
  std::map<std::string, std::string> found = tour::sections(r.out);
  ASSERT_EQ(found.count(step.name), 1u) << "the tour has no step for " << step.name;
  const std::string& section = found[step.name];
  EXPECT_EQ(tour::exits(section), step.exits) << section;
  size_t at = 0;
  for (const std::string& text : step.shows) {
    at = section.find(text, at);
    ASSERT_NE(at, std::string::npos) << "no " << ::testing::PrintToString(text) << " in\n"
                                     << section;
  }
  const std::vector<tour::Shown> shown = tour::commandsIn(section);
  for (const Count& count : step.counts) {
    const auto command = std::find_if(shown.begin(), shown.end(), [&](const tour::Shown& c) {
      return c.command == count.command;
    });
    ASSERT_NE(command, shown.end()) << "no command " << count.command << " in\n" << section;
    EXPECT_EQ(timesIn(command->output, count.text), count.times) << command->output;
  }
  EXPECT_EQ(found.size(), 1u);
  EXPECT_TRUE(fs::is_empty(work())) << "the tour works only in its scratch directory";
  EXPECT_TRUE(fs::is_empty(root() / "tmp")) << "the scratch directory is removed";
}

INSTANTIATE_TEST_SUITE_P(Tour, TourStep, ::testing::ValuesIn(steps), harness::RowName());

// A step the tour lists without a row here, or a row for a step it does not list, fails.
TEST(TourList, HasARowForEachStepAndAStepForEachRow) {
  std::set<std::string> inTour, inTests;
  for (const auto& [step, programs] : tour::listed("tour")) inTour.insert(step);
  for (const StepCase& step : steps) inTests.insert(step.name);
  EXPECT_EQ(inTour, inTests);
  EXPECT_EQ(tour::listed("what-if")["unclosed"], "chantalk pairtalk")
      << "a step's programs, by uses_";
  EXPECT_EQ(tour::listed("failures")["greeter"], "greeter");
}

// A step that only the failure tour has (a fail_X with no step_X) is no step of the
// main tour: it is listed under the failure tour alone, and the main tour refuses it.
// The tour is copied with such a step added to its first group.
// A copy of the tour's scripts (tour, tour.d, programs.list) in `dir`, with `more` added
// at the end of its file `sourced` (tour.d/steps.bash, say), and the programs' steps
// followed by the extra steps `after` names ("[greeter]=onlyfails"); its path.
fs::path copyOfTheTour(const fs::path& dir, const std::string& sourced = "",
                       const std::string& more = "", const std::string& after = "") {
  fs::create_directories(dir);
  for (const char* entry : {"tour", "tour.d", "programs.list"})
    fs::copy(fs::path(HARNESS_SOURCE_DIR) / entry, dir / entry, fs::copy_options::recursive);
  if (!sourced.empty()) std::ofstream(dir / sourced, std::ios::app) << more;
  if (!after.empty()) {
    std::string text;
    {
      std::ifstream in(dir / "tour");
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string groups = "declare -A steps_after=([lineecho]=buffering";
    EXPECT_NE(text.find(groups), std::string::npos)
        << "the tour's extra steps are not where they were";
    if (text.find(groups) != std::string::npos)
      text.replace(text.find(groups), groups.size(), groups + " " + after);
    std::ofstream(dir / "tour", std::ios::trunc) << text;
  }
  return dir / "tour";
}

TEST_F(Tour, ListsAFailureOnlyStepUnderTheFailureTourAlone) {
  const fs::path copy =
      copyOfTheTour(root() / "copy", "tour.d/failures.bash",
                    "fail_onlyfails() { heading 'onlyfails'; }\n", "[greeter]=onlyfails");
  harness::Launch list = tour::launchOf(work(), {"--list"}, "/nowhere", "/nowhere");
  list.path = copy.string();
  harness::Result listed = harness::run(list);
  ASSERT_TRUE(listed.exited(0)) << listed.err;
  EXPECT_THAT(listed.out, ::testing::HasSubstr("failures\tConsole basics\tonlyfails\t"));
  EXPECT_THAT(listed.out, ::testing::Not(::testing::HasSubstr("tour\tConsole basics\tonlyfails")));
  fs::create_directories(root() / "tmp");
  harness::Launch one =
      tour::launchOf(work(), {"onlyfails"}, (root() / "tmp").string(), HARNESS_BIN_DIR);
  one.path = copy.string();
  harness::Result refused = harness::run(one);
  EXPECT_TRUE(refused.exited(2)) << refused.describe();
  EXPECT_THAT(refused.err, ::testing::StartsWith("tour: no step named 'onlyfails'"));
}

// On a terminal the commands are bold and the groups blue; what to watch for and the
// notices, the teaching text, are plain, never dimmed.
TEST_F(Tour, ShowsTheNoticesUndimmedOnATerminal) {
  fs::create_directories(root() / "tmp");
  harness::Launch launch =
      tour::launchOf(work(), {"greeter"}, (root() / "tmp").string(), HARNESS_BIN_DIR);
  launch.when.output = harness::Output::Terminal;
  harness::Result r = harness::run(launch);
  ASSERT_TRUE(r.exited(0)) << r.out;
  EXPECT_THAT(r.out,
              ::testing::HasSubstr("\x1b[1;34m\u2501\u2501 Console basics \u2501\u2501\x1b[0m"));
  EXPECT_THAT(r.out, ::testing::HasSubstr("\x1b[1m$ ./greeter\x1b[0m"));
  EXPECT_THAT(r.out, ::testing::HasSubstr("\nwatch: count the bytes of the line"));
  EXPECT_THAT(r.out, ::testing::HasSubstr("\nnotice: 13 bytes"));
  EXPECT_EQ(r.out.find("\x1b[2m"), std::string::npos) << "nothing is dimmed";
}

// A pipeline's [exit ...] gives each command's status; what the numbers are is said once
// in a tour, after the first pipeline.
TEST_F(Tour, ExplainsAPipelinesStatusesOnce) {
  harness::Result r = tour({"greeter", "lineecho"});
  ASSERT_TRUE(r.exited(0)) << r.out;
  const std::string told =
      "notice: (for a pipeline, [exit ...] gives the status of each of its commands, left to "
      "right)\n";
  EXPECT_THAT(r.out, ::testing::HasSubstr("0000015\n[exit 0 0]\n" + told));
  EXPECT_EQ(r.out.find(told), r.out.rfind(told)) << r.out;
  EXPECT_THAT(tour::sections(r.out)["lineecho"], ::testing::HasSubstr("[exit 0 0]\n"));
}

// The last lines say what to try next; with --keep the kept directory is the last line,
// and it holds what the steps made.
TEST_F(Tour, EndsWithWhatToTryNextAndTheKeptDirectory) {
  harness::Result r = tour({"--keep", "rawwrite"});
  ASSERT_TRUE(r.exited(0)) << r.out;
  EXPECT_THAT(r.out, ::testing::HasSubstr(
                         "\nwhat to try next:\n"
                         "  the other tours: ./tour --strace, ./tour --failures, ./tour --what-if\n"
                         "  one step alone: ./tour rawwrite; ./tour --list lists every step\n"
                         "  a change of your own: edit files/rawwrite.cpp, build it into "));
  const std::string kept = "\nthe scratch directory is kept: ";
  const size_t at = r.out.rfind(kept);
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string dir = r.out.substr(at + kept.size(), r.out.size() - at - kept.size() - 1);
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(dir.find('\n'), std::string::npos) << "the kept directory is the last line";
  EXPECT_TRUE(fs::exists(fs::path(dir) / "notes.txt")) << dir;
  fs::remove_all(dir);
}

TEST_F(Tour, RunsOneStepByName) {
  harness::Result r = tour({"argmean"});
  ASSERT_TRUE(r.exited(0));
  std::map<std::string, std::string> found = tour::sections(r.out);
  EXPECT_EQ(found.size(), 1u);
  EXPECT_EQ(tour::exits(found["argmean"]), (std::vector<int>{0, 0}));

  harness::Result wrong = tour({"nosuchstep"});
  EXPECT_TRUE(wrong.exited(2));
  EXPECT_NE(wrong.err.find("no step named 'nosuchstep'"), std::string::npos) << wrong.err;
}

// What a run shows that changes from run to run, made a placeholder: pids, addresses,
// durations, the times diff prints for its two files.
std::string placeheld(const std::string& text, bool joinReports = false, bool sortLines = false) {
  static const std::vector<std::pair<std::regex, std::string>> variable = {
      {std::regex(R"((pid|ppid|child)=[0-9]+)"), "$1={pid}"},
      {std::regex("0x[0-9a-f]+"), "{address}"},
      {std::regex(R"(duration: [0-9.e+-]+ s)"), "duration: {seconds} s"},
      {std::regex(R"(\t[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+ [+-][0-9]{4})"), "\t{time}"}};
  std::string out = text;
  for (const auto& [pattern, placeholder] : variable)
    out = std::regex_replace(out, pattern, placeholder);
  static const std::regex boundary(R"(\]\n(parent|child) received \[)");
  if (joinReports) out = std::regex_replace(out, boundary, "");
  if (!sortLines) return out;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string sorted;
  for (const std::string& line : lines) sorted += line + "\n";
  return sorted;
}

// A command typed again in a plain bash (no startup file, no function of the tour), in
// the directory `dir`, on a pseudo-terminal through script when `onATerminal`.
harness::Result typedAgain(const fs::path& dir, const std::string& command, bool onATerminal) {
  harness::Launch again;
  again.cwd = dir;
  again.timeout = std::chrono::seconds(30);
  again.env = {{"LC_ALL", "C"}};
  const std::string plain = "exec 2>&1\n" + command;
  if (onATerminal) {
    std::string quoted = "'";
    for (char c : plain) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    again.path = "/usr/bin/script";
    again.argv = {"script", "-qec", "bash --norc -c " + quoted + "'", "/dev/null"};
  } else {
    again.path = "/bin/bash";
    again.argv = {"bash", "--norc", "-c", plain};
  }
  harness::Result ran = harness::run(again);
  ran.out.erase(std::remove(ran.out.begin(), ran.out.end(), '\r'), ran.out.end());
  return ran;
}

// Every command the tour shows can be typed as it stands: each is typed again in a copy
// of the scratch directory as the tour had it just before running the command (the tour
// makes one for its tests, TOUR_SNAPSHOTS), in a plain bash, and prints what the tour
// showed and ends with the same status. A command the tour ran on a pseudo-terminal runs
// on one again, through script. Each is typed as soon as its copy is made, while the tour
// goes on, so that a step whose runs sleep (twinproc's) takes its time once; each step
// runs alone, and the steps run in parallel.
class TourReplay : public tour::Test, public ::testing::WithParamInterface<StepCase> {};

TEST_P(TourReplay, EveryShownCommandRunsAgainInAPlainShell) {
  const StepCase& step = GetParam();
  const fs::path copies = root() / "copies";
  fs::create_directories(copies);
  std::future<harness::Result> touring = std::async(std::launch::async, [&] {
    return tour({step.name}, {{"TOUR_SNAPSHOTS", copies.string()}});
  });
  struct Typed {
    std::string command;
    bool onATerminal;
    std::future<harness::Result> ran;
  };
  std::vector<Typed> typed;
  for (bool ended = false;;) {
    const fs::path copy = copies / std::to_string(typed.size() + 1);
    if (fs::exists(copy.string() + ".command")) {
      std::ifstream in(copy.string() + ".command");
      std::string command{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      const bool onATerminal = fs::exists(copy.string() + ".terminal");
      std::future<harness::Result> ran =
          std::async(std::launch::async, typedAgain, copy, command, onATerminal);
      typed.push_back({std::move(command), onATerminal, std::move(ran)});
    } else if (ended) {
      break;
    } else {
      ended = touring.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready;
    }
  }
  harness::Result r = touring.get();
  ASSERT_TRUE(r.exited(0)) << r.out;
  size_t n = 0;
  for (const auto& [name, section] : tour::sections(r.out)) {
    for (const tour::Shown& shown : tour::commandsIn(section)) {
      SCOPED_TRACE(name + ": " + shown.command);
      ASSERT_LT(n, typed.size()) << "the tour made no copy for this command";
      Typed& again = typed[n++];
      EXPECT_EQ(std::regex_replace(again.command, std::regex("\n  "), "\n"), shown.command)
          << "the command shown is the command run";
      const harness::Result ran = again.ran.get();
      // Without pause, whether a side's two messages come in one read or two changes
      // from run to run: the reports are compared joined.
      const bool chunksVary = shown.command.find("talk") != std::string::npos &&
                              shown.command.find("pause") == std::string::npos;
      // On a terminal twinproc's parent and child each write their line as soon as they
      // print it, in whichever order they are scheduled: the lines are compared as a set.
      const bool linesInterleave = again.onATerminal && shown.command.rfind("./twinproc", 0) == 0;
      EXPECT_EQ(placeheld(ran.out, chunksVary, linesInterleave),
                placeheld(shown.output, chunksVary, linesInterleave));
      EXPECT_TRUE(ran.exited(shown.status)) << ran.describe();
    }
  }
  EXPECT_EQ(n, step.exits.size()) << "every command of the step ran again";
  EXPECT_EQ(n, typed.size()) << "a copy for each command shown, and no more";
}

INSTANTIATE_TEST_SUITE_P(Tour, TourReplay, ::testing::ValuesIn(steps), harness::RowName());

// Options the tour does not know, and options that cannot go together, stop it at once
// with one line and status 2, before it makes or runs anything.
struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  std::string err;
  std::map<std::string, std::string> env{};
};

const std::string theOptions =
    "; the options are --strace, --lanes, --failures, --what-if, --keep, --list, --help (-h)\n";
const std::string lanesAlone =
    "tour: --lanes sets out the system-call view (--strace) in lanes, one for each process; give "
    "it with --strace\n";

const std::vector<OptionCase> optionCases = {
    {"Unknown", {"--bogus"}, "tour: unknown option '--bogus'" + theOptions},
    {"UnknownShort", {"-x", "greeter"}, "tour: unknown option '-x'" + theOptions},
    {"WithAValue", {"--strace=yes"}, "tour: unknown option '--strace=yes'" + theOptions},
    {"WhatIfUnderStrace",
     {"--what-if", "--strace", "unclosed"},
     "tour: --what-if has no system-call view (its steps look at their processes in /proc and "
     "ps); leave out --strace\n"},
    {"TwoTours",
     {"--failures", "--what-if"},
     "tour: --failures and --what-if are two different tours; choose one\n"},
    {"ListWithAStep", {"--list", "greeter"}, "tour: --list takes no other option and no step\n"},
    {"LanesWithoutStrace", {"--lanes", "greeter"}, lanesAlone},
    {"LanesWithTheFailures", {"--failures", "--lanes"}, lanesAlone},
    {"LanesWithWhatIf", {"--what-if", "--lanes"}, lanesAlone},
    {"SnapshotsInNoDirectory",
     {"greeter"},
     "tour: TOUR_SNAPSHOTS=/nowhere/copies is not a directory the tour can write in\n",
     {{"TOUR_SNAPSHOTS", "/nowhere/copies"}}},
    {"SnapshotsInAFile",
     {"greeter"},
     "tour: TOUR_SNAPSHOTS=/dev/null is not a directory the tour can write in\n",
     {{"TOUR_SNAPSHOTS", "/dev/null"}}},
};

void PrintTo(const OptionCase& row, std::ostream* os) { *os << row.name; }

class TourOptions : public tour::Test, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(TourOptions, AreRefusedWithAReason) {
  const OptionCase& row = GetParam();
  harness::Result r = tour(row.args, row.env);
  EXPECT_TRUE(harness::outcomeIs(r, "", row.err, 2));
  EXPECT_TRUE(fs::is_empty(root() / "tmp")) << "no scratch directory is made";
}

INSTANTIATE_TEST_SUITE_P(Tour, TourOptions, ::testing::ValuesIn(optionCases), harness::RowName());

// A notice that depends on where the output goes, or on how the tour was started, says
// what the run just shown did: the run's lines come in the order the notice after it gives.
struct NoticeCase {
  const char* name;
  std::vector<std::string> args;
  harness::Output output;
  bool ignoreSigpipe;
  std::string first, then;  // two lines of the run, in the order they came
  std::string notice;       // the start of the notice after the run
};
void PrintTo(const NoticeCase& row, std::ostream* os) { *os << row.name; }

const std::string workerLine = "thread reading msg: main thread writing to msg";
const std::string joinReport = "thread join: Resource deadlock avoided";
const std::vector<NoticeCase> noticeCases = {
    {"FailedJoinIntoAPipe",
     {"--failures", "notepass"},
     harness::Output::Pipe,
     false,
     joinReport,
     workerLine,
     "notice: it does, after the join's report: into a pipe"},
    {"FailedJoinOnATerminal",
     {"--failures", "notepass"},
     harness::Output::Terminal,
     false,
     workerLine,
     joinReport,
     "notice: it does: on a terminal the worker's printf wrote it"},
    {"ReaderGoneWithSigpipeIgnored",
     {"--what-if", "sigpipe"},
     harness::Output::Pipe,
     true,
     "argv[0]=./arglist",
     "write error: Broken pipe",
     "notice: with SIGPIPE ignored, its next write failed with EPIPE instead"},
    {"ReaderGoneWithSigpipeAtItsDefault",
     {"--what-if", "sigpipe"},
     harness::Output::Pipe,
     false,
     "argv[0]=./arglist",
     "[exit 141 0]",
     "notice: its next write raised SIGPIPE"},
};

class TourNotice : public tour::Test, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(TourNotice, SaysWhatTheRunShowed) {
  const NoticeCase& row = GetParam();
  fs::create_directories(root() / "tmp");
  harness::Launch launch = tour::launchOf(work(), row.args, (root() / "tmp").string(),
                                          HARNESS_BIN_DIR, {{"NO_COLOR", "1"}});
  launch.when.output = row.output;
  launch.when.ignoreSigpipe = row.ignoreSigpipe;
  harness::Result r = harness::run(launch);
  std::string out = r.out;
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  const size_t first = out.find("\n" + row.first + "\n");
  const size_t then = first == std::string::npos ? first : out.find("\n" + row.then + "\n", first);
  ASSERT_NE(then, std::string::npos) << row.first << ", then " << row.then << ", in:\n" << out;
  // The notice comes after the run, before the next command.
  const size_t notice = out.find("\n" + row.notice, then);
  ASSERT_NE(notice, std::string::npos) << "no notice \"" << row.notice << "\" after the run in:\n"
                                       << out;
  EXPECT_EQ(out.find("\n$ ", then), out.find("\n$ ", notice))
      << "the notice comes only after the next command:\n"
      << out.substr(then, notice - then);
}

INSTANTIATE_TEST_SUITE_P(Tour, TourNotice, ::testing::ValuesIn(noticeCases), harness::RowName());

// A TOUR_SNAPSHOTS named from where the tour starts is found there, although the tour
// works in its scratch directory.
TEST_F(Tour, MakesTheSnapshotsInARelativeFolder) {
  fs::create_directories(work() / "copies");
  harness::Result r = tour({"greeter"}, {{"TOUR_SNAPSHOTS", "copies"}});
  EXPECT_TRUE(harness::outcomeIs(r, ::testing::_, "", 0));
  EXPECT_TRUE(fs::exists(work() / "copies/1.command"));
  EXPECT_TRUE(fs::exists(work() / "copies/3.command")) << "one for each of greeter's commands";
}

// With TMPDIR=/proc/self/cwd the scratch directory is made in the working directory; the
// tour finds it again after its cd, uses the shim there, and removes it.
TEST_F(Tour, ResolvesTheScratchDirectoryOnce) {
  harness::Result r = tour::run(work(), {"--failures", "rawwrite"}, "/proc/self/cwd",
                                HARNESS_BIN_DIR, harness::withoutLeakCheck());
  EXPECT_TRUE(r.exited(0)) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("is not built here"))) << r.out;
  EXPECT_THAT(r.out, ::testing::HasSubstr("write 2\nclose 1\n[exit 0]\n"));
  EXPECT_TRUE(fs::is_empty(work())) << "the scratch directory is removed";
}

// A process the tour did not start is not stopped at its end, even where the tour's own
// run: a shell a learner opens in the scratch directory, (as root, where the failure tour
// runs copies as the user nobody) a process of nobody in the folder of those copies, and
// a process that carries the mark (TOUR_RUN) that the tour inherited from another run:
// one with the tour's own pid and another start time, as when a pid comes round again,
// and one of another process.
struct StrangerCase {
  const char* name;
  std::vector<std::string> args;
  const char* when;  // the tour is paused when its output shows this, and the process started
  bool inNobodysFolder = false;
  // The TOUR_RUN the tour is started with, "{pid}" its own pid, and that the process carries.
  std::string inheritedMark{};
};

const std::vector<StrangerCase> strangerCases = {
    {"InTheScratchDirectory", {"greeter"}, "$ ./greeter\n"},
    {"InTheNobodyFolder", {"--failures", "twinproc"}, " && setpriv ", true},
    {"WithTheMarkOfTheToursPidAtAnotherStart", {"greeter"}, "$ ./greeter\n", false, "{pid}-1"},
    {"WithTheMarkOfAnotherProcess", {"greeter"}, "$ ./greeter\n", false, "1-1"},
};

void PrintTo(const StrangerCase& row, std::ostream* os) { *os << row.name; }

class TourStopsOnlyItsOwn : public tour::Test,
                            public ::testing::WithParamInterface<StrangerCase> {};

// A process that sleeps in `dir` (as the user nobody when asked), with none of the tour's
// environment but `mark` as its TOUR_RUN, if given.
pid_t stranger(const fs::path& dir, bool asNobody, const std::string& mark) {
  const std::string variable = "TOUR_RUN=" + mark;
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::array<char*, 2> env{mark.empty() ? nullptr : const_cast<char*>(variable.c_str()), nullptr};
    if (asNobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execle("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr), env.data());
    ::_exit(127);
  }
  return pid;
}

// `text` with each "{pid}" made `pid`.
std::string withPid(std::string text, const std::string& pid) {
  for (size_t at; (at = text.find("{pid}")) != std::string::npos;) text.replace(at, 5, pid);
  return text;
}

TEST_P(TourStopsOnlyItsOwn, LeavesAStrangersProcessAlone) {
  const StrangerCase& row = GetParam();
  if (row.inNobodysFolder && ::geteuid() != 0) GTEST_SKIP() << "only root runs copies as nobody";
  fs::create_directories(root() / "tmp");
  harness::Launch launch = tour::launchOf(work(), row.args, (root() / "tmp").string(),
                                          HARNESS_BIN_DIR, harness::withoutLeakCheck());
  if (!row.inheritedMark.empty()) {
    // sh's pid is the tour's, which exec keeps.
    launch.argv = {"sh", "-c",
                   "export TOUR_RUN=" + withPid(row.inheritedMark, "$$") + "; exec \"$0\" \"$@\"",
                   launch.path};
    launch.argv.insert(launch.argv.end(), row.args.begin(), row.args.end());
    launch.path = "/bin/sh";
  }
  pid_t sleeper = 0;
  launch.during = [&](harness::Session& session) {
    if (!session.waitForOutput(row.when, 20s)) return;
    ::kill(session.pid(), SIGSTOP);
    fs::path dir;
    for (const auto& entry : fs::directory_iterator(root() / "tmp")) dir = entry.path();
    if (row.inNobodysFolder) {
      const std::string own = "tour-nobody." + dir.filename().string().substr(5) + ".";
      for (const auto& entry : fs::directory_iterator("/tmp"))
        if (entry.path().filename().string().rfind(own, 0) == 0) dir = entry.path();
    }
    sleeper = stranger(dir, row.inNobodysFolder,
                       withPid(row.inheritedMark, std::to_string(session.pid())));
    harness::waitUntil(
        [&] { return fs::equivalent("/proc/" + std::to_string(sleeper) + "/cwd", dir); }, 2s);
    ::kill(session.pid(), SIGCONT);
  };
  harness::Result r = harness::run(launch);
  ASSERT_GT(sleeper, 0) << "the tour never showed " << row.when << "\n" << r.out;
  const auto state = harness::processState(sleeper);
  EXPECT_TRUE(state && state->state != 'Z') << "the tour killed a process it did not start";
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  EXPECT_TRUE(r.exited(0)) << r.out;
  EXPECT_TRUE(fs::is_empty(root() / "tmp")) << "the scratch directory is removed";
}

INSTANTIATE_TEST_SUITE_P(Tour, TourStopsOnlyItsOwn, ::testing::ValuesIn(strangerCases),
                         harness::RowName());

// ./tour | less, quit early: the tour ends at once, even while a run waits (twinproc's
// child sleeps ten seconds), and stops what it started.
TEST_F(Tour, EndsAtOnceWhenItsOutputIsGone) {
  fs::create_directories(root() / "tmp");
  harness::Launch launch = tour::launchOf(work(), {}, (root() / "tmp").string(), HARNESS_BIN_DIR);
  launch.path = "/bin/sh";
  launch.argv = {"sh", "-c", "\"$0\" twinproc | sed '/^\\$ \\.\\/twinproc$/q'",
                 std::string(HARNESS_SOURCE_DIR) + "/tour"};
  const auto start = std::chrono::steady_clock::now();
  harness::Result r = harness::run(launch);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the tour waited for twinproc's child";
  EXPECT_TRUE(harness::outcomeIs(r, ::testing::EndsWith("$ ./twinproc\n"), "", 0));
  EXPECT_TRUE(fs::is_empty(root() / "tmp")) << "the scratch directory is removed";
  // Nor is the command left that script started, in a session of its own.
  std::vector<std::string> left;
  harness::waitUntil([&] { return (left = tour::leftOf(root(), r.pid)).empty(); }, 1s);
  EXPECT_EQ(left, std::vector<std::string>{}) << "processes of the tour running after its end";
}

// A tour whose output is a pipe that its reader closes (./tour | head) ends there,
// quietly: no "write error: Broken pipe" of bash's, and, as a writer killed by SIGPIPE,
// with 141 in the shell; it removes its scratch directory. Into a pipe closed from the
// start SIGPIPE itself ends it, and where SIGPIPE is ignored it exits with 141.
struct GoneCase {
  const char* name;
  std::vector<std::string> args;
  std::string reader = "head -n 5";  // what reads the tour's output, and quits early
  bool closedFromTheStart = false;
  bool sigpipeIgnored = false;
};

const std::vector<GoneCase> goneCases = {
    {"TourIntoHead", {"greeter"}},
    {"FailuresIntoHead", {"--failures", "greeter"}},
    {"WhatIfIntoHead", {"--what-if", "sigpipe"}},
    // The reader quits while twinproc's child sleeps, and the tour writes nothing.
    {"WhileARunWaits", {"twinproc"}, "sed '/^\\$ \\.\\/twinproc$/q'"},
    {"IntoAPipeClosedFromTheStart", {"greeter"}, "", true},
    {"IntoAPipeClosedFromTheStartWithSigpipeIgnored", {"greeter"}, "", true, true},
};

void PrintTo(const GoneCase& row, std::ostream* os) { *os << row.name; }

class TourOutputGone : public tour::Test, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(TourOutputGone, EndsQuietlyAsSigpipeWould) {
  const GoneCase& row = GetParam();
  fs::create_directories(root() / "tmp");
  harness::Launch launch =
      tour::launchOf(work(), row.args, (root() / "tmp").string(), HARNESS_BIN_DIR, {}, 30s);
  if (row.closedFromTheStart) {
    launch.when.output = harness::Output::BrokenPipe;
    launch.when.ignoreSigpipe = row.sigpipeIgnored;
  } else {
    // bash -c SCRIPT TOUR ARG...: the tour's status, what head let through goes nowhere.
    launch.argv = {"bash", "-c",
                   "\"$0\" \"$@\" | " + row.reader + " > /dev/null; echo \"${PIPESTATUS[0]}\"",
                   launch.path};
    launch.argv.insert(launch.argv.end(), row.args.begin(), row.args.end());
    launch.path = "/bin/bash";
  }
  const auto start = std::chrono::steady_clock::now();
  harness::Result r = harness::run(launch);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "the tour ended only later";
  if (!row.closedFromTheStart)
    EXPECT_TRUE(harness::outcomeIs(r, "141\n", "", 0));
  else if (row.sigpipeIgnored)
    EXPECT_TRUE(harness::outcomeIs(r, "", "", 141));
  else
    EXPECT_TRUE(r.signalled(SIGPIPE)) << r.describe();
  EXPECT_EQ(r.err, "") << "nothing said";
  EXPECT_TRUE(fs::is_empty(root() / "tmp")) << "the scratch directory is removed";
}

INSTANTIATE_TEST_SUITE_P(Tour, TourOutputGone, ::testing::ValuesIn(goneCases), harness::RowName());

// Ctrl-C (SIGINT to the tour's process group) ends the tour within a second, whatever its
// command is doing: sleeping on a pseudo-terminal that script made (in a session of its
// own, which Ctrl-C does not reach), in a pipeline, or traced by strace, which holds
// fatal signals until its command ends. Nothing of the tour is left.
struct InterruptCase {
  const char* name;
  std::vector<std::string> args;
  const char* when;  // the tour is interrupted once its output shows this
  bool traced = false;
};

const std::vector<InterruptCase> interruptCases = {
    {"DuringATerminalRun", {"twinproc"}, "\n$ ./twinproc\n"},
    {"DuringAPipeline", {"twinproc"}, "\n$ ./twinproc | cat\n"},
    {"DuringATracedTerminalRun", {"--strace", "twinproc"}, "\n$ ./twinproc\n", true},
    {"DuringATracedRun", {"--strace", "twinproc"}, "\n$ ./twinproc | cat\n", true},
    // While pgrep looks for the child, which sleeps ten seconds, under strace.
    {"DuringATracedSearch",
     {"--failures", "--strace", "twinproc"},
     "\n$ ./twinproc > /dev/full &",
     true},
};

void PrintTo(const InterruptCase& row, std::ostream* os) { *os << row.name; }

class TourInterrupted : public tour::Test, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(TourInterrupted, EndsWithinASecondAndLeavesNothing) {
  const InterruptCase& row = GetParam();
  if (row.traced && !fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  fs::create_directories(root() / "tmp");
  harness::Launch launch = tour::launchOf(work(), row.args, (root() / "tmp").string(),
                                          HARNESS_BIN_DIR, harness::withoutLeakCheck(), 30s);
  bool interrupted = false, ended = false;
  std::chrono::steady_clock::duration took{};
  std::vector<std::string> left;
  launch.during = [&](harness::Session& session) {
    if (!session.waitForOutput(row.when, 20s)) return;
    // The command has started twinproc.
    harness::waitUntil(
        [&] {
          for (const std::string& process : tour::leftOf(root(), session.pid()))
            if (process.ends_with(" twinproc")) return true;
          return false;
        },
        10s);
    const auto start = std::chrono::steady_clock::now();
    interrupted = ::kill(-session.pid(), SIGINT) == 0;
    ended = harness::waitUntil(
        [&] {
          auto state = harness::processState(session.pid());
          return !state || state->state == 'Z';
        },
        15s);
    took = std::chrono::steady_clock::now() - start;
    harness::waitUntil([&] { return (left = tour::leftOf(root(), session.pid())).empty(); }, 200ms);
  };
  harness::Result r = harness::run(launch);
  ASSERT_TRUE(interrupted) << "the tour never showed " << row.when << "\n" << r.out;
  EXPECT_TRUE(ended) << "the tour did not end";
  EXPECT_LT(took, 1s) << "the tour took "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms to end";
  EXPECT_TRUE(r.exited(130)) << r.describe();
  EXPECT_EQ(left, std::vector<std::string>{}) << "processes of the tour running after its end";
  EXPECT_TRUE(fs::is_empty(root() / "tmp")) << "the scratch directory is removed";
}

INSTANTIATE_TEST_SUITE_P(Tour, TourInterrupted, ::testing::ValuesIn(interruptCases),
                         harness::RowName());

// A run's statuses are compared with the whole of what its step expects: a status that
// begins or ends like the expected one, a pipeline's last status alone, or a pattern in
// place of a status is not what the step expects. With no status given, the step expects
// 0 for each command of a pipeline. Each row is a run of a step added to a copy of the
// tour.
struct ExpectCase {
  const char* command;
  const char* expected;  // run's STATUS, "" for none
  bool asExpected;
};

const std::vector<ExpectCase> expectCases = {
    {"exit 1", "1", true},         {"exit 11", "1", false},     {"exit 1", "11", false},
    {"exit 0", "", true},          {"exit 1", "", false},       {"true | exit 1", "0 1", true},
    {"true | exit 1", "1", false}, {"false | true", "", false}, {"true | true", "", true},
    {"true | true", "0", false},   {"exit 2", "[12]", false},   {"exit 12", "1*", false},
};

TEST_F(Tour, ComparesTheWholeStatusWithWhatTheStepExpects) {
  std::string step = "step_statuses() {\n  heading statuses\n";
  for (const ExpectCase& row : expectCases)
    step += "  run '" + std::string(row.command) + "' '" + row.expected + "'\n";
  step += "}\nuses_statuses() { echo greeter; }\n";
  harness::Launch launch =
      tour::launchOf(work(), {"statuses"}, (root() / "tmp").string(), HARNESS_BIN_DIR);
  fs::create_directories(root() / "tmp");
  launch.path =
      copyOfTheTour(root() / "copy", "tour.d/steps.bash", step, "[greeter]=statuses").string();
  harness::Result r = harness::run(launch);
  EXPECT_TRUE(harness::outcomeIs(
      r, ::testing::_, "tour: some runs did not end as their steps expect, in: statuses\n", 1));
  // After each [exit ...], whether the tour said that the run did not end as expected.
  std::vector<std::string> said;
  std::istringstream lines(r.out);
  for (std::string line, last; std::getline(lines, line); last = line) {
    if (last.rfind("[exit ", 0) == 0)
      said.push_back(line.rfind("this run did not end as the step expects: ", 0) == 0 ? "unexpected"
                                                                                      : "expected");
  }
  ASSERT_EQ(said.size(), expectCases.size()) << r.out;
  for (size_t i = 0; i < expectCases.size(); i++)
    EXPECT_EQ(said[i], expectCases[i].asExpected ? "expected" : "unexpected")
        << expectCases[i].command << " against '" << expectCases[i].expected << "'";
}

// A tour that finds another's build of build/ under way waits for it, and says so, with
// the pid that the builder wrote down. The test holds the lock on a copy's build/ as a
// building tour would, and lets go once the message has come; the copy, which has no
// project to build, then fails to build.
TEST_F(Tour, SaysWhoseBuildItWaitsFor) {
  const fs::path tour = copyOfTheTour(root() / "copy");
  fs::create_directories(root() / "copy/build");
  std::ofstream(root() / "copy/build/.building") << "tour 4242\n";
  const int lock = ::open((root() / "copy/build").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  fs::create_directories(root() / "tmp");
  harness::Launch launch = tour::launchOf(work(), {"greeter"}, (root() / "tmp").string(), "");
  launch.path = tour.string();
  bool said = false, waited = false;
  launch.during = [&](harness::Session& session) {
    said = session.waitForOutput("waiting for the build of another tour (pid 4242)\n", 20s);
    // Still waiting, a moment later: it said so before it waited.
    std::this_thread::sleep_for(200ms);
    waited = session.outputSoFar().find("the build failed") == std::string::npos;
    ::close(lock);
  };
  harness::Result r = harness::run(launch);
  EXPECT_TRUE(said) << r.out;
  EXPECT_TRUE(waited) << r.out << r.err;
  EXPECT_TRUE(r.exited(1)) << r.describe();
  EXPECT_THAT(r.err, ::testing::EndsWith("tour: the build failed (its output is above)\n"));
}

// The cleanup at the end does not depend on IFS: a Ctrl-C that comes while the command
// reads with `IFS= read` (as the lab does at its prompt) runs the exit trap with IFS
// empty, and the processes it started are stopped all the same. A script that uses
// tour.d/setup.bash as the tour and the lab do starts two of them and reads.
TEST_F(Tour, StopsWhatItStartedWhateverIfsHolds) {
  fs::create_directories(root() / "tmp");
  const fs::path reader = root() / "reader";
  std::ofstream(reader) << "source '" HARNESS_SOURCE_DIR
                           "/tour.d/setup.bash'\n"
                           "setup_mark \"$@\"\n"
                           "setup_scratch\n"
                           "sleep 30 & sleep 30 & echo $! > \"$TMPDIR/../started\"\n"
                           "mkfifo \"$scratch/in\"; exec 3<> \"$scratch/in\"\n"
                           "IFS= read -r given <&3\n";
  harness::Launch launch;
  launch.path = "/bin/bash";
  launch.argv = {"bash", reader.string()};
  launch.cwd = work();
  launch.env = {{"TMPDIR", (root() / "tmp").string()}};
  std::vector<pid_t> sleepers;
  launch.during = [&](harness::Session& session) {
    if (!harness::waitUntil([&] { return fs::exists(root() / "started"); }, 10s)) return;
    harness::waitUntil([&] { return harness::inSystemCall(session.pid(), SYS_read); }, 5s);
    sleepers = harness::childrenOf(session.pid());
    ::kill(session.pid(), SIGINT);
  };
  harness::Result r = harness::run(launch);
  EXPECT_TRUE(r.exited(130)) << r.describe();
  ASSERT_EQ(sleepers.size(), 2u) << "the script's two sleeps";
  for (const pid_t pid : sleepers) {
    const auto state = harness::processState(pid);
    EXPECT_TRUE(!state || state->state == 'Z') << "sleep " << pid << " is still running";
  }
  EXPECT_TRUE(fs::is_empty(root() / "tmp")) << "the scratch directory is removed";
}

// Runs that do not end as their steps expect are said so after each, and the tour ends
// with 1, naming the steps: on a full disk (as root, a small tmpfs in a mount namespace
// of its own), and under a file size limit of 0, where a write to a file raises SIGXFSZ.
struct UnexpectedCase {
  const char* name;
  std::string setUp;  // run by sh before the tour; $1 is TMPDIR
  std::vector<std::string> args;
  std::vector<std::string> shows;  // what the output holds, in this order
  std::string summary;
};

const std::string didNotEnd = "this run did not end as the step expects: ";
const std::string mountsATmpfs = "mount -t tmpfs -o size=16k tmpfs \"$1\"";

const std::vector<UnexpectedCase> unexpectedCases = {
    {"OnAFullDisk",
     mountsATmpfs + " && { head -c 1M /dev/zero > \"$1/fill\"; true; } 2>/dev/null",
     {"greeter", "rawwrite", "streamwrite"},
     {"hello world \n[exit 0]\n$ ./greeter | od -c\n",
      "printf: write error: No space left on device\n[exit 1]\n" + didNotEnd +
          "[exit 1], not [exit 0]\n",
      "$ ./rawwrite missing.txt\nopen error: No such file or directory\n[exit 1]\n",
      "close error: No space left on device\n",
      "[exit 1]\n" + didNotEnd + "[exit 1], not [exit 0]\n"},
     "tour: some runs did not end as their steps expect, in: rawwrite streamwrite\n"},
    {"UnderAFileSizeLimit",
     "ulimit -f 0",
     {"streamwrite", "greeter"},
     {"hello world \n[exit 0]\n", "File size limit exceeded./streamwrite out.txt\n[exit 153]\n" +
                                      didNotEnd + "[exit 153], not [exit 0]\n"},
     "tour: some runs did not end as their steps expect, in: streamwrite\n"},
};

class TourUnexpected : public tour::Test, public ::testing::WithParamInterface<UnexpectedCase> {};

TEST_P(TourUnexpected, SaysSoAndEndsWithOne) {
  const UnexpectedCase& row = GetParam();
  const bool mounts = row.setUp.rfind(mountsATmpfs, 0) == 0;
  if (mounts && ::geteuid() != 0) GTEST_SKIP() << "only root mounts a small tmpfs";
  fs::create_directories(root() / "tmp");
  harness::Launch launch = tour::launchOf(work(), {}, (root() / "tmp").string(), HARNESS_BIN_DIR,
                                          harness::withoutLeakCheck());
  // sh -c SCRIPT TOUR STEP...: the tour's path is $0, the steps its arguments.
  launch.argv = {
      "sh", "-c",
      "set -- \"$TMPDIR\" \"$@\"; " + row.setUp + " || exit 77; shift; exec \"$0\" \"$@\"",
      launch.path};
  launch.argv.insert(launch.argv.end(), row.args.begin(), row.args.end());
  launch.path = "/bin/sh";
  if (mounts) {
    launch.argv.insert(launch.argv.begin(), {"unshare", "-m"});
    launch.path = "/usr/bin/unshare";
  }
  harness::Result r = harness::run(launch);
  if (mounts && (r.exited(77) || (r.exited(1) && r.out.empty())))
    GTEST_SKIP() << "no tmpfs can be mounted here: " << r.err;
  EXPECT_TRUE(r.exited(1)) << r.out << r.err;
  size_t at = 0;
  for (const std::string& text : row.shows) {
    at = r.out.find(text, at);
    ASSERT_NE(at, std::string::npos) << "no " << ::testing::PrintToString(text) << " in\n" << r.out;
  }
  EXPECT_EQ(r.err, row.summary);
  EXPECT_TRUE(fs::is_empty(root() / "tmp")) << "the scratch directory is removed";
}

INSTANTIATE_TEST_SUITE_P(Tour, TourUnexpected, ::testing::ValuesIn(unexpectedCases),
                         harness::RowName());

// A tour without its scratch directory or its programs stops before it runs anything.
// In the rows "{root}" stands for the test's own directory, which holds tmp/ (empty),
// afile (a file), empty/ (an empty folder) and some/ (every program but notepass), and
// "{built}" for the folder the programs were built into.
struct LoudCase {
  const char* name;
  const char* tmpdir;  // TMPDIR
  const char* bin;     // TOUR_BIN
  std::string err;     // the one line on standard error
};

// Every program of programs.list, in its order: the order the tour names them in.
const std::string allPrograms = [] {
  std::string all;
  for (const demo::ProgramEntry& entry : demo::programList)
    all += (all.empty() ? "" : " ") + std::string(entry.name);
  return all;
}();
const std::string builtInto = "; TOUR_BIN must name the folder they were built into\n";
const std::string writable = "; set TMPDIR to a writable directory\n";

const std::vector<LoudCase> loudCases = {
    {"NoScratchDirectory", "{root}/missing", "{built}",
     "tour: cannot make a scratch directory in {root}/missing" + writable},
    {"TmpdirIsAFile", "{root}/afile", "{built}",
     "tour: cannot make a scratch directory in {root}/afile" + writable},
    {"BinMissing", "{root}/tmp", "{root}/missing",
     "tour: TOUR_BIN={root}/missing is not a directory; it must name the folder that holds the "
     "programs\n"},
    {"BinWithoutThePrograms", "{root}/tmp", "/bin",
     "tour: /bin lacks the programs " + allPrograms + builtInto},
    {"BinEmpty", "{root}/tmp", "{root}/empty",
     "tour: {root}/empty lacks the programs " + allPrograms + builtInto},
    {"BinLacksOne", "{root}/tmp", "{root}/some",
     "tour: {root}/some lacks the programs notepass" + builtInto},
};

class TourStops : public harness::Table<LoudCase> {
 protected:
  std::string expand(std::string text) const {
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"{root}", root().string()},
          {"{built}", HARNESS_BIN_DIR}})
      for (size_t at; (at = text.find(name)) != std::string::npos;)
        text.replace(at, name.size(), value);
    return text;
  }
};

// What a directory holds, recursively, as relative paths.
std::set<std::string> listing(const fs::path& dir, bool recursive) {
  std::set<std::string> found;
  if (recursive) {
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      found.insert(fs::relative(entry.path(), dir).string());
  } else {
    for (const auto& entry : fs::directory_iterator(dir))
      found.insert(entry.path().filename().string());
  }
  return found;
}

TEST_P(TourStops, WithOneLineAndNothingWritten) {
  const LoudCase& row = GetParam();
  fs::create_directory(root() / "tmp");
  fs::create_directory(root() / "empty");
  fs::create_directory(root() / "some");
  std::ofstream(root() / "afile") << "not a directory\n";
  for (const auto& entry : fs::directory_iterator(HARNESS_BIN_DIR))
    if (entry.path().filename() != "notepass")
      fs::create_symlink(entry.path(), root() / "some" / entry.path().filename());
  const std::set<std::string> before = listing(root(), true), top = listing("/", false);

  harness::Result r = tour::run(work(), {}, expand(row.tmpdir), expand(row.bin));
  EXPECT_TRUE(harness::outcomeIs(r, "", expand(row.err), 1));
  EXPECT_EQ(listing(root(), true), before)
      << "the tour writes nothing, in the working directory or elsewhere";
  EXPECT_EQ(listing("/", false), top) << "nor in /";
}

INSTANTIATE_TEST_SUITE_P(Tour, TourStops, ::testing::ValuesIn(loudCases), harness::RowName());

}  // namespace
