// The tour runs to its end: every program's step ran, showed what that program shows,
// and each command in it ended with the status it should. The tour leaves nothing
// behind, uses no colour when its output is not a terminal, and runs one step by name.
// Without a scratch directory or without its programs it stops at once, with one line.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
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
    {"parmatmul", {0, 0}, {"duration: "}},
};

// How many times `text` stands in `output`.
size_t timesIn(const std::string& output, const std::string& text) {
  size_t n = 0;
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) n++;
  return n;
}

using Tour = tour::Test;

TEST_F(Tour, EveryStepRunsAndEndsAsItShould) {
  harness::Result r = tour({});
  ASSERT_TRUE(r.exited(0));
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no colour when the output is not a terminal";
  std::map<std::string, std::string> found = tour::sections(r.out);
  for (const StepCase& step : steps) {
    SCOPED_TRACE(step.name);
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
  }
  EXPECT_EQ(found.size(), steps.size());
  EXPECT_TRUE(fs::is_empty(work())) << "the tour works only in its scratch directory";
  EXPECT_TRUE(fs::is_empty(root() / "tmp")) << "the scratch directory is removed";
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
std::string placeheld(const std::string& text, bool joinReports = false) {
  static const std::vector<std::pair<std::regex, std::string>> variable = {
      {std::regex(R"((pid|ppid|child)=[0-9]+)"), "$1={pid}"},
      {std::regex("0x[0-9a-f]+"), "{address}"},
      {std::regex(R"(duration: [0-9.e+-]+ s)"), "duration: {seconds} s"},
      {std::regex(R"(\t[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+ [+-][0-9]{4})"), "\t{time}"}};
  std::string out = text;
  for (const auto& [pattern, placeholder] : variable)
    out = std::regex_replace(out, pattern, placeholder);
  static const std::regex boundary(R"(\]\n(parent|child) received \[)");
  return joinReports ? std::regex_replace(out, boundary, "") : out;
}

// Every command the tour shows can be typed as it stands: run again in the directory the
// tour kept, one by one in a plain bash (no startup file, no function of the tour), each
// prints what the tour showed and ends with the same status. A command the tour ran on a
// pseudo-terminal runs on one again, through script.
TEST_F(Tour, EveryShownCommandRunsAgainInAPlainShell) {
  harness::Result r = tour({"--keep"});
  ASSERT_TRUE(r.exited(0)) << r.out;
  static const std::regex keptLine(R"(\nthe scratch directory is kept: ([^\n]+)\n$)");
  std::smatch kept;
  ASSERT_TRUE(std::regex_search(r.out, kept, keptLine)) << r.out;
  const fs::path scratch = kept[1].str();
  ASSERT_TRUE(fs::is_directory(scratch));
  const std::string onTerminal =
      "(the tour's output is not a terminal: this runs on a "
      "pseudo-terminal, through script)";
  size_t replayed = 0;
  for (const auto& [name, section] : tour::sections(r.out)) {
    for (const tour::Shown& shown : tour::commandsIn(section)) {
      SCOPED_TRACE(name + ": " + shown.command);
      harness::Launch again;
      again.cwd = scratch;
      again.timeout = std::chrono::seconds(30);
      again.env = {{"LC_ALL", "C"}};
      const std::string plain = "exec 2>&1\n" + shown.command;
      if (std::find(shown.notices.begin(), shown.notices.end(), onTerminal) !=
          shown.notices.end()) {
        std::string quoted = "'";
        for (char c : plain) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        again.path = "/usr/bin/script";
        again.argv = {"script", "-qec", "bash --norc -c " + quoted + "'", "/dev/null"};
      } else {
        again.path = "/bin/bash";
        again.argv = {"bash", "--norc", "-c", plain};
      }
      harness::Result ran = harness::run(again);
      std::string out = ran.out;
      out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
      // Without pause, whether a side's two messages come in one read or two changes
      // from run to run: the reports are compared joined.
      const bool chunksVary = shown.command.find("talk") != std::string::npos &&
                              shown.command.find("pause") == std::string::npos;
      EXPECT_EQ(placeheld(out, chunksVary), placeheld(shown.output, chunksVary));
      EXPECT_TRUE(ran.exited(shown.status)) << ran.describe();
      replayed++;
    }
  }
  EXPECT_GT(replayed, 40u) << "the commands of every step ran again";
  fs::remove_all(scratch);
}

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

const std::string allPrograms =
    "greeter lineecho arglist argmean rawwrite streamwrite twinproc filesort unpackrun chantalk "
    "pairtalk sortfeed notepass parmatmul";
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
