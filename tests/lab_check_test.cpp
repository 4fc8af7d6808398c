// ./lab check, run as a learner runs it: the project's own source of each program passes
// its rows, a copy with one planted fault in each group fails, naming a failing row, and a
// file that does not compile shows the compiler's messages. Then the classic wrong
// programs, each failed for its own reason; what a check shows of a build (warnings, a
// link that fails, routines and headers of the learner's own); what it refuses before it
// builds anything; a check of several files; a check as an ordinary user and in a clone
// the user cannot write; and what a hostile file or an interrupt leaves behind: nothing.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "lab_run.h"
#include "programs_list.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using LabTest = lab::Test;

// ./lab check: the project's own source passes; a copy with a planted fault (the first
// `line` in it replaced by `to`) fails, with a row of the group named FAILED.
struct CheckRow {
  const char* name;
  const char* source;
  const char* line = nullptr;
  const char* to = "";
  std::vector<std::string> failing{};  // what the table shows, each somewhere in it
};
void PrintTo(const CheckRow& row, std::ostream* os) { *os << row.name; }

// The project's own source of each program of programs.list, then the planted faults.
const std::vector<CheckRow> checks = [] {
  std::vector<CheckRow> all;
  static std::vector<std::string> sources;  // the rows point into it
  sources.reserve(demo::programList.size());
  for (const demo::ProgramEntry& entry : demo::programList) {
    sources.push_back(std::string(entry.folder) + "/" + std::string(entry.name) + ".cpp");
    all.push_back({entry.name.data(), sources.back().c_str()});
  }
  std::vector<CheckRow> planted = {
      {"argmean", "basics/argmean.cpp", "avg=%f", "avg=%.2f", {"FAILED   Basics/Argmean."}},
      // A program that floods its output is stopped, and its rows say so. Its lines are long:
      // on a terminal greeter's output is line-buffered, and 16 MiB of short lines would be
      // over a million writes, which take the terminal row seconds.
      {"greeter",
       "basics/greeter.cpp",
       "printf(\"hello world \\n\");",
       "for (int i = 0; i < 30; i++) printf(\"%-1000000s\\n\", \"hello world \");",
       {"MiB of output; it was stopped there and its output cut"}},
      {"rawwrite",
       "files/rawwrite.cpp",
       "O_RDWR",
       "O_RDWR | O_TRUNC",
       {"FAILED   Files/RawwriteWrites."}},
      {"filesort",
       "processes/filesort.cpp",
       "open(\"animals\"",
       "open(\"animal\"",
       {"FAILED   Processes/FilesortSorts."}},
      {"chantalk",
       "channels/chantalk.cpp",
       "return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;",
       "return 0;",
       {"FAILED   Channels/Exchange.ChildKilledBySignalFailsTheParent/chantalk"}},
      {"parmatmul",
       "threads/parmatmul.cpp",
       "i += step)",
       "i += n)",
       // A row whose test program crashed (here on a negative size) is a failed row.
       {"FAILED   Parmatmul/Worker.",
        "FAILED   Worker.NegativeDimensionStoresZeroInEveryCell (the test program ended in this "
        "row)"}},
  };
  all.insert(all.end(), planted.begin(), planted.end());
  return all;
}();

class Checks : public LabTest, public ::testing::WithParamInterface<CheckRow> {};

TEST_P(Checks, JudgeAProgramByTheProjectsRows) {
  const CheckRow& row = GetParam();
  std::ifstream in(fs::path(HARNESS_SOURCE_DIR) / row.source);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (row.line != nullptr) {
    const size_t at = text.find(row.line);
    ASSERT_NE(at, std::string::npos) << row.line;
    text.replace(at, std::string(row.line).size(), row.to);
  }
  writeFile("mine.cpp", text);
  harness::Result r = lab({"check", row.name, "mine.cpp"}, 900s);
  if (row.line == nullptr) {
    // Some rows cannot run in a sanitizer build (the sanitizers' memory), and some not as
    // an ordinary user (the memory cgroups need root): those are not judged, 3.
    const bool someCannotRun = harness::sanitized || ::geteuid() != 0;
    EXPECT_TRUE(r.exited(0) || (someCannotRun && r.exited(3))) << r.out << r.err;
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
  } else {
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    for (const std::string& failing : row.failing)
      EXPECT_NE(r.out.find(failing), std::string::npos) << failing << " in:\n" << r.out;
  }
  EXPECT_TRUE(fs::is_empty(root() / "tmp")) << "the scratch directory is removed";
}

INSTANTIATE_TEST_SUITE_P(Lab, Checks, ::testing::ValuesIn(checks), [](const auto& param) {
  return std::string(param.param.name) + (param.param.line ? "_plantedFault" : "_ownSource");
});

// A file that does not compile: the compiler's message, status 1, nothing left behind.
TEST_F(LabTest, CheckOfAFileThatDoesNotCompileShowsTheErrors) {
  writeFile("broken.cpp", "int main() { return undeclared; }\n");
  harness::Result r = lab({"check", "greeter", "broken.cpp"});
  EXPECT_TRUE(r.exited(1)) << r.out << r.err;
  EXPECT_NE(r.err.find("broken.cpp:1:"), std::string::npos) << r.err;
  // The compiler's own words, whichever compiler the build uses: g++ says "'undeclared'
  // was not declared", clang "undeclared identifier 'undeclared'".
  EXPECT_NE(r.err.find("error:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("'undeclared'"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(root() / "tmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(work()), fs::directory_iterator()), 1);
}

}  // namespace

namespace {

using LabTest = lab::Test;

std::string sourceOf(const std::string& relative) {
  std::ifstream in(fs::path(HARNESS_SOURCE_DIR) / relative);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// TEXT with the first line that holds LINE replaced by TO (which may be several lines);
// the test fails when no line holds it.
std::string edited(std::string text, const std::string& line, const std::string& to) {
  const size_t at = text.find(line);
  EXPECT_NE(at, std::string::npos) << line;
  if (at == std::string::npos) return text;
  const size_t start = text.rfind('\n', at) + 1;
  const size_t end = text.find('\n', at);
  return text.replace(start, end - start, to);
}

// Every occurrence of WORD in TEXT replaced by BY.
std::string renamedAll(std::string text, const std::string& word, const std::string& by) {
  for (size_t at = 0; (at = text.find(word, at)) != std::string::npos; at += by.size())
    text.replace(at, word.size(), by);
  return text;
}

// A file checked as a program, and what the check must show of it.
struct Judged {
  const char* name;
  const char* program;
  std::function<std::string()> file;
  int status;
  std::vector<std::string> shown{};   // each somewhere in what the lab printed
  std::vector<std::string> unseen{};  // none of them anywhere in it
  std::string header = "";            // mine.h beside the file, when it needs one
  // The rows that show it (LAB_ROWS), where the others would only take time and memory.
  std::string rows = "";
  bool timed = false;  // shown by a row's time bound, which only the plain build keeps
};
void PrintTo(const Judged& row, std::ostream* os) { *os << row.name; }

class CheckJudges : public LabTest, public ::testing::WithParamInterface<Judged> {};

TEST_P(CheckJudges, AFileForTheRightReason) {
  const Judged& row = GetParam();
  if (row.timed && harness::sanitized) GTEST_SKIP() << "a sanitizer's build is not timed";
  writeFile("mine.cpp", row.file());
  if (!row.header.empty()) writeFile("mine.h", row.header);
  harness::Launch launch = labLaunch({"check", row.program, "mine.cpp"}, 900s);
  if (!row.rows.empty()) launch.env["LAB_ROWS"] = row.rows;
  const harness::Result r = harness::run(launch);
  const std::string all = r.out + r.err;
  EXPECT_TRUE(r.exited(row.status)) << all;
  for (const std::string& shown : row.shown)
    EXPECT_NE(all.find(shown), std::string::npos) << shown << " in:\n" << all;
  for (const std::string& unseen : row.unseen)
    EXPECT_EQ(all.find(unseen), std::string::npos) << unseen << " in:\n" << all;
  EXPECT_TRUE(fs::is_empty(root() / "tmp")) << "the scratch directory is removed";
}

const std::string parmatmul = "threads/parmatmul.cpp";
// parmatmul's rows of its product, and with them one of its usage and the worker rows.
const std::string productRows = "Threads/ParmatmulProduct.*";
const std::string someOfEach =
    "Threads/Parmatmul.Run/noArguments:Threads/ParmatmulProduct.*:Parmatmul/*:Worker.*";

const std::vector<Judged> judged = {
    // A worker detached, and a busy-wait on a plain bool in place of the join: a data race,
    // which the ThreadSanitizer build of the file reports.
    {"notepassDetachedWithABusyWait",
     "notepass",
     [] {
       std::string text = sourceOf("threads/notepass.cpp");
       // The loop calls sched_yield, so that no compiler can take the loop away or read
       // the flag only once: what is left is the race itself.
       text = edited(text, "void* task1(void* arg) {",
                     "#include <sched.h>\nbool noteDone = false;\nvoid* task1(void* arg) {");
       text = edited(text, "    memcpy(msg, note, sizeof note);",
                     "    memcpy(msg, note, sizeof note);\n    noteDone = true;");
       return edited(text, "    rc = pthread_join(th, nullptr);",
                     "    pthread_detach(th);\n    while (!noteDone) sched_yield();");
     },
     1,
     {"(ThreadSanitizer build)\n         | ThreadSanitizer reported this in the run",
      "WARNING: ThreadSanitizer: data race", "SUMMARY: ThreadSanitizer: data race mine.cpp:"}},
    // What main hands the workers, judged by the product of the whole program.
    {"parmatmulEveryWorkerFromCellZero",
     "parmatmul",
     [] {
       return edited(sourceOf(parmatmul), "        threads[i].index = i;",
                     "        threads[i].index = 0;");
     },
     1,
     {"FAILED   Threads/ParmatmulProduct.EveryCellIsTheProductOfTheFactors/threeWorkers",
      "cells right: 17 of 49, wrong: 0, never written: 32"},
     {},
     "",
     productRows},
    {"parmatmulAWrongStep",
     "parmatmul",
     [] {
       return edited(sourceOf(parmatmul), "        threads[i].nbThreads = nbThreads;",
                     "        threads[i].nbThreads = nbThreads + 1;");
     },
     1,
     {"FAILED   Threads/ParmatmulProduct.EveryCellIsTheProductOfTheFactors/threeWorkers",
      "cells right: 37 of 49"},
     {},
     "",
     productRows},
    {"parmatmulIdleWorkers",
     "parmatmul",
     [] {
       return edited(sourceOf(parmatmul),
                     "    for (int i = info->index; i < cellCount; i += step) {",
                     "    for (int i = info->index; i < 0; i += step) {");
     },
     1,
     {"FAILED   Threads/ParmatmulProduct.EveryCellIsTheProductOfTheFactors/oneWorkerDoesAll",
      "cells right: 0 of 36, wrong: 0, never written: 36"},
     {},
     "",
     productRows},
    // Matrices from new[] are no blocks the product check can find: it says so.
    {"parmatmulBlocksThatCannotBeFound",
     "parmatmul",
     [] {
       std::string text =
           edited(sourceOf(parmatmul), "        void* p = malloc(bytes == 0 ? 1 : bytes);",
                  "        void* p = new char[bytes == 0 ? 1 : bytes];");
       for (const char* matrix : {"A", "B", "C"})
         text =
             renamedAll(text, std::string("\n    free(") + matrix + ");\n",
                        std::string("\n    delete[] reinterpret_cast<char*>(") + matrix + ");\n");
       return text;
     },
     1,
     {"parmatmul's product cannot be checked: it looks for three blocks of 7 x 7 doubles"},
     {},
     "",
     productRows},
    // The record and the worker under other names: the worker rows cannot compile; one
    // message names what is missing, and the rows that could run are in the table.
    {"parmatmulWithoutTheNamesTheWorkerRowsUse",
     "parmatmul",
     [] {
       return renamedAll(renamedAll(sourceOf(parmatmul), "ThreadInfo", "Work"), "task2",
                         "multiply");
     },
     1,
     {"compile against names that", "does not have: ThreadInfo, task2 (", "those rows did not run",
      "passed   Threads/Parmatmul.Run/noArguments\n"},
     {"error:", "Parmatmul/Worker."},
     "",
     someOfEach},
    // Warnings are shown, and do not fail the check; plain C-style code draws none.
    // Correct programs that reach the same result by another call pass: the rows fail the
    // call every correct program makes, or the whole family of the call.
    {"streamwriteWithFputs",
     "streamwrite",
     [] {
       std::string text = sourceOf("files/streamwrite.cpp");
       text = edited(text, "    int ok = fprintf(fd, \"%s\", buf.data());",
                     "    int ok = fputs(buf.data(), fd);");
       return edited(text, "    ok = fprintf(stdout, \"I write on the standart output \\n\");",
                     "    ok = fputs(\"I write on the standart output \\n\", stdout);");
     },
     0,
     {"streamwrite: "},
     {"FAILED"}},
    {"twinprocWithWait",
     "twinproc",
     [] {
       return edited(sourceOf("processes/twinproc.cpp"),
                     "    if (waitpid(child, &status, 0) == -1) { perror(\"waitpid\"); return 1; }",
                     "    if (wait(&status) == -1) { perror(\"waitpid\"); return 1; }");
     },
     0,
     {"twinproc: "},
     {"FAILED"},
     "",
     "Processes/TwinprocFailures.AreReported/waitpid:Processes/TwinprocSignals.*CoreImageBit"},
    {"pairtalkWithRecvAndSend",
     "pairtalk",
     [] {
       std::string routines = sourceOf("channels/channel.cpp");
       routines = edited(routines, "    (void)!write(fd, first.data(), first.size());",
                         "    (void)!send(fd, first.data(), first.size(), 0);");
       routines = edited(routines, "    (void)!write(fd, second.data(), second.size());",
                         "    (void)!send(fd, second.data(), second.size(), 0);");
       routines =
           edited(routines, "        ssize_t got = read(fd, buffer.data(), buffer.size() - 1);",
                  "        ssize_t got = recv(fd, buffer.data(), buffer.size() - 1, 0);");
       return sourceOf("channels/pairtalk.cpp") + "\n" + routines;
     },
     0,
     {"pairtalk: "},
     {"FAILED"}},
    // The classic wrong programs fail, each in the row that names its mistake.
    {"chantalkWithItsFirstPipeUnchecked",
     "chantalk",
     [] {
       return edited(sourceOf("channels/chantalk.cpp"),
                     "    if (pipe(childToParent.data()) == -1) { perror(\"pipe\"); exit(1); }",
                     "    pipe(childToParent.data());");
     },
     1,
     {"FAILED   Chantalk/ExchangeFailures.AreReportedWithTheirLabel/"
      "chantalk_firstPipeOnlyFailsAndIsChecked",
      "here the 1st pipe fails with EMFILE (injected)"},
     {},
     "",
     "Chantalk/ExchangeFailures.*"},
    {"chantalkSleepingWithoutPause",
     "chantalk",
     [] {
       std::string routines = sourceOf("channels/channel.cpp");
       routines = edited(routines, "    if (usePause) sleep(1);", "    (void)usePause; sleep(1);");
       return sourceOf("channels/chantalk.cpp") + "\n" + routines;
     },
     1,
     {"without pause no process sleeps between its messages"},
     {},
     "",
     "Channels/ExchangeRuns.*chantalk*",
     true},
    {"sortfeedWaitingBeforeItDrains",
     "sortfeed",
     [] {
       std::string text = sourceOf("channels/sortfeed.cpp");
       text = edited(text, "    int status;", "");
       text = edited(text,
                     "    if (waitpid(child, &status, 0) == -1) { perror(\"waitpid\"); return 1; }",
                     "");
       return edited(
           text, "    drainChannel(pipeFd[0], parentReport);",
           "    int status;\n    if (waitpid(child, &status, 0) == -1) { perror(\"waitpid\"); "
           "return 1; }\n    drainChannel(pipeFd[0], parentReport);");
     },
     1,
     {"FAILED   Channels/SortfeedSorts.", "pastAPipesCapacityDrainedBeforeTheWait"},
     {},
     "",
     "Channels/SortfeedSorts.*"},
    {"notepassSleepingInPlaceOfTheJoin",
     "notepass",
     [] {
       std::string text = sourceOf("threads/notepass.cpp");
       text = edited(text, "#include <pthread.h>", "#include <pthread.h>\n#include <unistd.h>");
       return edited(text, "    rc = pthread_join(th, nullptr);", "    sleep(1);");
     },
     1,
     {"FAILED   Threads/Notepass."},
     {},
     "",
     "Threads/Notepass.*"},
    {"greeterWithAWarning",
     "greeter",
     [] {
       return edited(sourceOf("basics/greeter.cpp"), "int main() {",
                     "int main() {\n    int unused = 3.7;");
     },
     0,
     {"the compiler warned", "warning:", "'unused'", "greeter: 6 rows passed, 0 failed"}},
    {"greeterInPlainCStyle",
     "greeter",
     [] {
       return edited(
           sourceOf("basics/greeter.cpp"), "int main() {",
           "int main() {\n    long big = 3;\n    int small = (int)big;\n    unsigned u = small;\n"
           "    (void)u;");
     },
     0,
     {"greeter: 6 rows passed, 0 failed"},
     {"warning", "warned"}},
    // A file that defines one of the three channel routines gets the other two linked.
    {"chantalkWithAChannelRoutineOfItsOwn",
     "chantalk",
     [] {
       const std::string routines = sourceOf("channels/channel.cpp");
       const size_t start = routines.find("bool pauseRequested(");
       const size_t end = routines.find("\n}\n", start) + 3;
       return "#include <cstring>\n" + sourceOf("channels/chantalk.cpp") + "\n" +
              routines.substr(start, end - start);
     },
     0,
     {"chantalk: ", " rows passed, 0 failed\n"}},
    // A file that compiles but does not link: the linker's message, status 1, no row run.
    {"greeterThatDoesNotLink",
     "greeter",
     [] { return std::string("void missing();\nint main() { missing(); return 0; }\n"); },
     1,
     {"undefined reference to `missing()'", "compiles but does not link as greeter"},
     {"running the project's rows", "passed ", "FAILED "}},
    // A header beside the file is found, by the program's build and by the worker rows.
    {"parmatmulWithAHeaderBesideIt",
     "parmatmul",
     [] {
       return edited(sourceOf(parmatmul), "#include \"memory_check.h\"",
                     "#include \"memory_check.h\"\n#include \"mine.h\"");
     },
     0,
     {"rows passed, 0 failed"},
     {"FAILED", "mine.h"},
     "// A header of the learner's own, beside the file.\n#pragma once\n",
     someOfEach},
    // A compiler kept from growing without end, and a program that stops its test program.
    // g++ reads /dev/zero for ever; clang, which the build may use instead, takes its size,
    // 0, and reads nothing (the file then has no main).
    {"aFileThatIncludesDevZero",
     "greeter",
     [] { return std::string("#include \"/dev/zero\"\n"); },
     1,
#ifdef __clang__
     {"compiles but does not link as greeter"}},
#else
     {"the compiler ran out of the 768 MiB of memory a check gives it"}},
#endif
    {"greeterThatStopsItsTestProgram",
     "greeter",
     [] {
       return "#include <csignal>\n#include <unistd.h>\n" +
              edited(sourceOf("basics/greeter.cpp"), "int main() {",
                     "int main() {\n    kill(getppid(), SIGSTOP);");
     },
     1,
     {"the test program was stopped by a signal", "greeter: 0 rows passed, 6 failed"}},
    {"greeterThatKillsItsTestProgram",
     "greeter",
     [] {
       return "#include <csignal>\n#include <unistd.h>\n" +
              edited(sourceOf("basics/greeter.cpp"), "int main() {",
                     "int main() {\n    kill(getppid(), SIGKILL);");
     },
     1,
     {"(the test program ended in this row)", "killed by signal 9"}},
};

INSTANTIATE_TEST_SUITE_P(Lab, CheckJudges, ::testing::ValuesIn(judged), harness::RowName());

}  // namespace

namespace {

using LabTest = lab::Test;

// What a check refuses before it builds or runs anything: a program of no such name, a
// file that is no C++ source, a number of rows side by side that is none.
struct Refusal {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string said;
};
void PrintTo(const Refusal& row, std::ostream* os) { *os << row.name; }
class CheckRefusals : public LabTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(CheckRefusals, ComeBeforeAnythingIsBuilt) {
  const Refusal& row = GetParam();
  writeFile("mine.cpp", "int main() { return 0; }\n");
  writeFile("mine.c", "int main() { return 0; }\n");
  harness::Launch launch = labLaunch(row.args, 60s);
  for (const auto& [name, value] : row.env) launch.env[name] = value;
  const harness::Result r = harness::run(launch);
  EXPECT_TRUE(r.exited(2)) << r.out << r.err;
  EXPECT_NE(r.err.find(row.said), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("building"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_empty(root() / "tmp"));
}

INSTANTIATE_TEST_SUITE_P(
    Lab, CheckRefusals,
    ::testing::Values(
        Refusal{"unknownName",
                {"check", "gretter", "mine.cpp"},
                {},
                "no program named 'gretter'; the programs are: greeter"},
        Refusal{"notACppSource", {"check", "greeter", "mine.c"}, {}, "mine.c must be a C++ source"},
        Refusal{"unreadableFile", {"check", "greeter", "absent.cpp"}, {}, "cannot read absent.cpp"},
        Refusal{"noFile",
                {"check", "greeter"},
                {},
                "usage: lab check [--junit OUT.xml] NAME FILE.cpp..."},
        Refusal{"noRowsSideBySide",
                {"check", "greeter", "mine.cpp"},
                {{"LAB_JOBS", "0"}},
                "LAB_JOBS must be a number of rows to run side by side, from 1 to 999, not '0'"},
        Refusal{"rowsSideBySideNotANumber",
                {"check", "greeter", "mine.cpp"},
                {{"LAB_JOBS", "abc"}},
                "not 'abc'"},
        Refusal{"rowsSideBySideNegative",
                {"check", "greeter", "mine.cpp"},
                {{"LAB_JOBS", "-3"}},
                "not '-3'"}),
    harness::RowName());

// Whether the user nobody can reach PATH: every folder above it lets others through.
bool nobodyCanReach(const fs::path& path) {
  for (fs::path at = fs::weakly_canonical(path);; at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
    if (at == at.root_path()) return true;
  }
}
#define SKIP_UNLESS_NOBODY_REACHES_THE_SOURCE()                                           \
  if (!nobodyCanReach(fs::path(HARNESS_SOURCE_DIR) / "lab") ||                            \
      !nobodyCanReach(fs::path(HARNESS_BIN_DIR) / "greeter"))                             \
  GTEST_SKIP() << "the user nobody cannot reach the source tree or its build (a private " \
                  "folder), from which the lab runs"

// Whether this test runs from the build that the lab builds and uses itself, build/: only
// then may a test run the lab without TOUR_BIN (it would build build/ otherwise).
bool fromTheLabsOwnBuild() {
  std::error_code error;
  return fs::equivalent(fs::path(HARNESS_BIN_DIR), fs::path(HARNESS_SOURCE_DIR) / "build" / "bin",
                        error);
}

// The test programs are built once: a check after another builds nothing, and says so by
// saying nothing of a build.
TEST_F(LabTest, CheckBuildsNothingThatIsBuiltAlready) {
  if (!fromTheLabsOwnBuild()) GTEST_SKIP() << "the lab's own build/ is not this test's build";
  writeFile("mine.cpp", sourceOf("basics/greeter.cpp"));
  harness::Launch launch = labLaunch({"check", "greeter", "mine.cpp"}, 300s);
  launch.env.erase("TOUR_BIN");
  const harness::Result r = harness::run(launch);
  EXPECT_TRUE(r.exited(0)) << r.out << r.err;
  EXPECT_EQ(r.out.find("building the"), std::string::npos) << r.out;
}

// TOUR_BIN outside a build: the check says it needs the build, and names no folder as one.
TEST_F(LabTest, CheckWithProgramsOutsideABuildSaysWhatItNeeds) {
  const fs::path elsewhere = root() / "elsewhere" / "bin";
  fs::create_directories(elsewhere);
  for (const demo::ProgramEntry& entry : demo::programList)
    fs::create_symlink(fs::path(HARNESS_BIN_DIR) / entry.name, elsewhere / entry.name);
  writeFile("mine.cpp", sourceOf("basics/greeter.cpp"));
  harness::Launch launch = labLaunch({"check", "greeter", "mine.cpp"}, 60s);
  launch.env["TOUR_BIN"] = elsewhere.string();
  const harness::Result r = harness::run(launch);
  EXPECT_TRUE(r.exited(1)) << r.out << r.err;
  EXPECT_NE(r.err.find("is not the bin folder of a build of this project"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("cmake --build"), std::string::npos) << r.err;
}

// A TMPDIR whose name holds a newline (and a blank) takes nothing from a check.
TEST_F(LabTest, CheckInATmpdirWithANewline) {
  const fs::path odd = root() / "tmp" / "new\nline and blank";
  fs::create_directories(odd);
  writeFile("mine.cpp", sourceOf("basics/greeter.cpp"));
  harness::Launch launch = labLaunch({"check", "greeter", "mine.cpp"}, 120s);
  launch.env["TMPDIR"] = odd.string();
  const harness::Result r = harness::run(launch);
  EXPECT_TRUE(r.exited(0)) << r.out << r.err;
  EXPECT_NE(r.out.find("greeter: 6 rows passed, 0 failed"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_empty(odd));
}

// For teachers: several files, a summary line each, and one JUnit file of every row.
TEST_F(LabTest, CheckOfSeveralFilesWithAJunitFile) {
  writeFile("right.cpp", sourceOf("basics/greeter.cpp"));
  writeFile("wrong.cpp",
            edited(sourceOf("basics/greeter.cpp"), "printf(", "    printf(\"hello\\n\");"));
  writeFile("unlinked.cpp", "void missing();\nint main() { missing(); return 0; }\n");
  const harness::Result r =
      lab({"check", "--junit", "results.xml", "greeter", "right.cpp", "wrong.cpp", "unlinked.cpp"});
  EXPECT_TRUE(r.exited(1)) << r.out << r.err;
  const std::string at = (work() / "").string();
  EXPECT_NE(r.out.find(at + "right.cpp: greeter: 6 rows passed, 0 failed\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(at + "wrong.cpp: greeter: 2 rows passed, 4 failed\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(at + "unlinked.cpp: " + at +
                       "unlinked.cpp compiles but does not link as greeter\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(lab::countLines(r.out, "^(passed|FAILED) "), 0) << "no table for several files";
  const std::string xml = readFile("results.xml");
  EXPECT_NE(xml.find("<testsuites name=\"lab check\" tests=\"13\" failures=\"5\" skipped=\"0\""),
            std::string::npos)
      << xml;
  EXPECT_EQ(lab::countLines(xml, "<testsuite name="), 3) << xml;
  EXPECT_NE(xml.find("<testcase name=\"PrintsItsLine/noArguments\""), std::string::npos) << xml;
  EXPECT_TRUE(fs::is_empty(root() / "tmp"));
}

// Ctrl-C or SIGTERM during a check (here while the rows wait for a program that never
// ends) ends every process a row started, whatever its group, and leaves no folder.
TEST_F(LabTest, CheckInterruptedLeavesNothingBehind) {
  writeFile("hang.cpp",
            "#include <unistd.h>\nint main() {\n  if (fork() == 0) { setsid(); if (fork() == 0) "
            "for (;;) pause(); }\n"
            "  for (;;) pause();\n}\n");
  harness::Launch launch = labLaunch({"check", "greeter", "hang.cpp"}, 60s);
  launch.during = [](harness::Session& session) {
    if (session.waitForOutput("running the project's rows", 50s)) {
      std::this_thread::sleep_for(2s);
      ::kill(session.pid(), SIGTERM);
    }
  };
  const harness::Result r = harness::run(launch);
  EXPECT_TRUE(r.exited(143)) << r.describe() << r.out << r.err;
  // No process runs a program of this test's folder any more.
  bool left = false;
  for (int round = 0; round < 100; round++) {
    left = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code error;
      const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
      if (!error && exe.string().rfind(root().string(), 0) == 0) left = true;
    }
    if (!left) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(left) << "a program of the check outlived it";
  EXPECT_TRUE(fs::is_empty(root() / "tmp"));
}

// As an ordinary user (the user nobody when the tests run as root, else the user who runs
// them) the rows that need a memory cgroup of their own cannot run: the check cannot judge
// the memory check, and says so, with a status of its own.
TEST_F(LabTest, CheckAsAnOrdinaryUserSaysWhatItCouldNotJudge) {
  if (::geteuid() == 0) {
    SKIP_UNLESS_NOBODY_REACHES_THE_SOURCE();
  }
  writeFile("mine.cpp", sourceOf("threads/parmatmul.cpp"));
  fs::create_directories(root() / "tmp");
  fs::permissions(root() / "tmp", fs::perms::all);
  harness::Launch launch = labLaunch({"check", "parmatmul", "mine.cpp"}, 600s);
  launch.when.unprivileged = true;
  // The rows that need a cgroup, and one that needs none: the rest would only take time.
  launch.env["LAB_ROWS"] =
      "Threads/Parmatmul.Run/*Cgroup*:Threads/Parmatmul.Run/workersBeyondTheRoomTheMatricesLeave:"
      "Threads/ParmatmulAtTheCgroupEdge.*:Threads/Parmatmul.Run/noArguments";
  const harness::Result r = harness::run(launch);
  EXPECT_TRUE(r.exited(3)) << r.describe() << r.out << r.err;
  EXPECT_NE(r.out.find("parmatmul: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(
                "parmatmul: 2 rows passed, 0 failed\nmemory check not judged: 16 rows need root\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(lab::countLines(r.out, "^skipped .*\\(making a memory cgroup needs root\\)$"), 16)
      << r.out;
}

// A clone of root's, with its complete build, serves the user nobody as it is: the lab
// writes nothing there. One without a build says what to do instead, and nothing else.
TEST_F(LabTest, CheckInACloneTheUserCannotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root runs the lab as the user nobody";
  SKIP_UNLESS_NOBODY_REACHES_THE_SOURCE();
  if (!fromTheLabsOwnBuild()) GTEST_SKIP() << "the lab's own build/ is not this test's build";
  fs::create_directories(root() / "tmp");
  fs::permissions(root() / "tmp", fs::perms::all);
  writeFile("mine.cpp", sourceOf("basics/greeter.cpp"));
  {
    harness::Launch launch = labLaunch({"check", "greeter", "mine.cpp"}, 300s);
    launch.env.erase("TOUR_BIN");
    launch.when.unprivileged = true;
    const harness::Result r = harness::run(launch);
    EXPECT_TRUE(r.exited(0)) << r.describe() << r.out << r.err;
    EXPECT_EQ(r.out.find("building the"), std::string::npos) << r.out;
    // The tour, which builds the programs the same way.
    harness::Launch tour = labLaunch({"greeter"}, 120s);
    tour.path = std::string(HARNESS_SOURCE_DIR) + "/tour";
    tour.argv = {"tour", "greeter"};
    tour.env.erase("TOUR_BIN");
    tour.when.unprivileged = true;
    const harness::Result toured = harness::run(tour);
    EXPECT_TRUE(toured.exited(0)) << toured.describe() << toured.out << toured.err;
    EXPECT_EQ(toured.out.find("building the"), std::string::npos) << toured.out;
  }
  // The project's files, without a build, in a folder of root's.
  const fs::path clone = root() / "clone";
  const harness::Result listed = [&] {
    harness::Launch git;
    git.path = "/usr/bin/git";
    git.argv = {"git", "-C", HARNESS_SOURCE_DIR, "ls-files", "-z"};
    git.cwd = work();
    return harness::run(git);
  }();
  ASSERT_TRUE(listed.exited(0)) << listed.err;
  for (size_t at = 0; at < listed.out.size();) {
    const size_t end = listed.out.find('\0', at);
    const std::string file = listed.out.substr(at, end - at);
    at = end + 1;
    fs::create_directories((clone / file).parent_path());
    fs::copy(fs::path(HARNESS_SOURCE_DIR) / file, clone / file, fs::copy_options::copy_symlinks);
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check", "greeter", "mine.cpp"},
        {"greeter-unchecked", "--answer", "1"}}) {
    harness::Launch launch = labLaunch(args, 60s);
    launch.path = (clone / "lab").string();
    launch.env.erase("TOUR_BIN");
    launch.when.unprivileged = true;
    const harness::Result r = harness::run(launch);
    EXPECT_TRUE(r.exited(1)) << r.describe() << r.out << r.err;
    EXPECT_NE(
        r.err.find("you cannot write there; make a clone of your own (git clone " + clone.string()),
        std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("CMake"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(clone / "build"));
  }
  // The tour, which builds the programs the same way.
  harness::Launch tour = labLaunch({"greeter"}, 60s);
  tour.path = (clone / "tour").string();
  tour.argv = {"tour", "greeter"};
  tour.env.erase("TOUR_BIN");
  tour.when.unprivileged = true;
  const harness::Result r = harness::run(tour);
  EXPECT_TRUE(r.exited(1)) << r.describe() << r.out << r.err;
  EXPECT_NE(r.err.find("make a clone of your own"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("CMake"), std::string::npos) << r.err;
}

}  // namespace

namespace {

using LabTest = lab::Test;

// A check that cannot start one of its processes judges nothing by the rows that did run:
// it says so and ends 1. The engine's last fork is failed (strace, on the engine alone:
// a dry run counts its forks, and the last of them fails with EAGAIN).
TEST_F(LabTest, CheckThatCannotStartARowIsNoPass) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  const fs::path build = fs::path(HARNESS_BIN_DIR).parent_path();
  auto engine = [&](const std::string& injected) {
    fs::remove_all(root() / "scratch-check");
    fs::create_directories(root() / "scratch-check");
    harness::Launch launch;
    launch.path = "/usr/bin/strace";
    launch.argv = {
        "strace", "-qq", "-o", (root() / "forks").string(), "-e", "trace=clone,clone3,fork,vfork"};
    if (!injected.empty()) launch.argv.insert(launch.argv.end(), {"-e", injected});
    launch.argv.insert(
        launch.argv.end(),
        {(build / "engines" / "lab-check").string(), "check", "--source", HARNESS_SOURCE_DIR,
         "--build", build.string(), "--scratch", (root() / "scratch-check").string(), "--self",
         "lab", "--jobs", "1", "greeter", std::string(HARNESS_SOURCE_DIR) + "/basics/greeter.cpp"});
    launch.env = harness::withoutLeakCheck();
    launch.timeout = 120s;
    return harness::run(launch);
  };
  const harness::Result counted = engine("");
  ASSERT_TRUE(counted.exited(0)) << counted.describe() << counted.out << counted.err;
  const std::string forks = std::to_string(lab::countLines(readFile(root() / "forks"), "."));
  const harness::Result r = engine("inject=clone,clone3,fork,vfork:error=EAGAIN:when=" + forks);
  EXPECT_TRUE(r.exited(1)) << r.describe() << r.out << r.err;
  EXPECT_THAT(r.err, ::testing::HasSubstr("lab: cannot start a process (fork failed)\n"));
  EXPECT_THAT(r.err, ::testing::HasSubstr(
                         "lab: not every row could run: a process could not be started\n"));
}

// parmatmul without its memory check: as root the rows in a memory cgroup of their own fail
// it (here the two of the smallest cgroups); as an ordinary user they cannot run, and the
// check says it could not judge the memory check.
TEST_F(LabTest, CheckOfParmatmulWithoutItsMemoryCheck) {
  writeFile("mine.cpp",
            edited(sourceOf("threads/parmatmul.cpp"),
                   "    int fit = allocationsThatFit(size, nbThreads);", "    int fit = 4;"));
  harness::Launch launch = labLaunch({"check", "parmatmul", "mine.cpp"}, 300s);
  launch.env["LAB_ROWS"] =
      "Threads/Parmatmul.Run/justBeyondTheCgroupLimit:"
      "Threads/Parmatmul.Run/workersBeyondASmallCgroupLimit";
  const harness::Result r = harness::run(launch);
  if (::geteuid() == 0) {
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    EXPECT_NE(r.out.find("FAILED   Threads/Parmatmul.Run/justBeyondTheCgroupLimit\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("FAILED   Threads/Parmatmul.Run/workersBeyondASmallCgroupLimit\n"),
              std::string::npos)
        << r.out;
  } else {
    EXPECT_TRUE(r.exited(3)) << r.out << r.err;
    EXPECT_NE(r.out.find("memory check not judged: 2 rows need root\n"), std::string::npos)
        << r.out;
  }
  EXPECT_TRUE(fs::is_empty(root() / "tmp"));
}

}  // namespace
