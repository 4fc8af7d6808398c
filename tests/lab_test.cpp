// The lab, run as a learner runs it. For each exercise the test works out the right answer
// itself: for a question about an unchanged program from its own run of the command, for a
// changed copy from the run the lab shows; the lab must accept that answer and refuse a
// wrong one, and the run must bear out the explanation. lab_check_test.cpp tests ./lab
// check.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "lab_run.h"
#include "programs_list.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using LabTest = lab::Test;
using lab::countLines;
using lab::Seen;

// The first group of PATTERN in the first line of TEXT that holds it.
std::string firstMatch(const std::string& text, const std::string& pattern) {
  const std::regex search(pattern);
  std::istringstream in(text);
  std::smatch m;
  for (std::string l; std::getline(in, l);)
    if (std::regex_search(l, m, search)) return m[1].str();
  return "";
}

struct Exercise {
  const char* name;
  // For a predict exercise, the command the test runs itself in a directory that holds
  // the programs; empty for a break exercise, whose answer is read from the lab's run.
  const char* command;
  std::function<std::string(const Seen&)> answer;
  const char* wrong;
  // What the explanation claims of the run, checked against it.
  std::function<bool(const Seen&)> claim = [](const Seen&) { return true; };
  // Whether the answer is a timing, which two runs side by side may see differently.
  bool timed = false;
};
void PrintTo(const Exercise& row, std::ostream* os) { *os << row.name; }

const std::vector<Exercise> exercises = {
    {"greeter-bytes", "./greeter | wc -c",
     [](const Seen& r) { return std::to_string(std::stoi(r.out)); }, "12"},
    {"greeter-unchecked", "", [](const Seen& r) { return r.statuses; }, "1",
     [](const Seen& r) { return r.out.empty(); }},
    {"lineecho-pieces", "printf 'abcdefghijklmnopqrstuvwxyz\\n' | ./lineecho",
     [](const Seen& r) { return std::to_string(countLines(r.out, "^you wrote")); }, "1"},
    {"arglist-empty", "./arglist '' x ''",
     [](const Seen& r) { return std::to_string(countLines(r.out, "^argv")); }, "2"},
    {"argmean-mean", "./argmean 12abc 3.9 x",
     [](const Seen& r) { return firstMatch(r.out, "avg=(\\S+)"); }, "5"},
    {"arglist-sigpipe", "./arglist $(seq 30000) | head -n 1",
     [](const Seen& r) { return r.statuses.substr(0, r.statuses.find(' ')); }, "1"},
    {"sortfeed-sigpipe-ignored", "",
     [](const Seen& r) { return r.statuses.substr(0, r.statuses.find(' ')); }, "141",
     [](const Seen& r) { return r.out.find("write error: Broken pipe\n") != std::string::npos; }},
    {"rawwrite-overwrite",
     "printf 'old text that is longer than twelve\\n' > notes.txt; ./rawwrite notes.txt; "
     "cat notes.txt",
     [](const Seen& r) { return std::to_string(countLines(r.out, ".")); }, "1",
     [](const Seen& r) { return r.out == "hello world\nt is longer than twelve\n"; }},
    {"streamwrite-no-fclose", "",
     [](const Seen& r) { return countLines(r.out, "^sum = 13$") == 1 ? "yes" : "no"; }, "no"},
    {"twinproc-pipe", "./twinproc | cat",
     [](const Seen& r) { return std::to_string(countLines(r.out, "^before fork")); }, "1"},
    {"twinproc-fflush", "",
     [](const Seen& r) { return std::to_string(countLines(r.out, "^before fork")); }, "2",
     [](const Seen& r) { return countLines(r.out, "^after fork") == 2; }},
    {"filesort-unclosed", "", [](const Seen& r) { return firstMatch(r.out, "^fd ([3-9])="); },
     "none", [](const Seen& r) { return countLines(r.out, "^fd [3-9]=.*/results$") == 1; }},
    {"filesort-exec-unflushed", "",
     [](const Seen& r) { return countLines(r.out, "^sorted by filesort$") ? "yes" : "no"; }, "yes",
     [](const Seen& r) { return r.out.find("ant\nzebra\n") != std::string::npos; }},
    {"unpackrun-status", "./unpackrun nosuch.zip", [](const Seen& r) { return r.statuses; }, "1",
     [](const Seen& r) { return r.out.find("unzip:") != std::string::npos; }},
    {"chantalk-order", "./chantalk pause | cat",
     [](const Seen& r) {
       std::string order;
       std::istringstream in(r.out);
       for (std::string l; std::getline(in, l);)
         if (l.find(" received [") != std::string::npos)
           order += (order.empty() ? "" : " ") + l.substr(0, l.find(' '));
       return order;
     },
     "parent parent child child"},
    {"chantalk-unclosed", "", [](const Seen& r) { return r.statuses == "124" ? "no" : "yes"; },
     "yes", [](const Seen& r) { return r.statuses == "124"; }},
    {"pairtalk-pieces", "./pairtalk pause | cat",
     [](const Seen& r) { return std::to_string(countLines(r.out, "^parent received")); }, "1"},
    {"sortfeed-reports",
     "for i in 7 6 5 4 3 2 1; do echo \"line $i: the pipe brings what sort wrote\"; done > "
     "lines; ./sortfeed lines",
     [](const Seen& r) { return std::to_string(countLines(r.out, "parent received")); }, "1"},
    {"sortfeed-late-wait", "", [](const Seen& r) { return firstMatch(r.out, "^(\\w)$"); }, "S",
     [](const Seen& r) { return firstMatch(r.out, "^(\\w)$") == "Z"; }},
    {"notepass-note", "./notepass",
     [](const Seen& r) {
       return countLines(r.out, "^main thread reading msg: thread writing to msg$") ? "worker"
                                                                                    : "main";
     },
     "main"},
    // What happens without the join changes from run to run: the question asks only
    // what does not, and the run shows the counts.
    {"notepass-no-join", "", [](const Seen&) { return "no"; }, "yes"},
    {"parmatmul-workers", "./parmatmul 400 1; ./parmatmul 400 4",
     [](const Seen& r) {
       std::istringstream in(r.out);
       std::string word;
       double one = 0, four = 0;
       in >> word >> one >> word >> word >> four;
       return four < one ? "4" : "1";
     },
     "2", [](const Seen&) { return true; }, true},
    {"parmatmul-step", "", [](const Seen& r) { return firstMatch(r.out, "cells right: (\\d+)"); },
     "49", [](const Seen& r) { return r.out.find("never written: 28") != std::string::npos; }},
};

// The run as the lab shows it: the lines after the question, up to its [exit ...] line.
Seen shown(const std::string& labOut) {
  Seen seen;
  const std::regex exit("\\n\\[exit ([0-9 ]+)\\]\\n");
  std::smatch m;
  if (!std::regex_search(labOut, m, exit)) return seen;
  seen.statuses = m[1];
  const std::string before = labOut.substr(0, static_cast<size_t>(m.position()) + 1);
  // The question is the line after the command's "$ " line.
  const size_t command = before.rfind("\n$ ");
  const size_t question = before.find('\n', command + 1);
  const size_t start = before.find('\n', question + 1);
  seen.out = start == std::string::npos ? "" : before.substr(start + 1);
  return seen;
}

class Exercises : public LabTest, public ::testing::WithParamInterface<Exercise> {};

TEST_P(Exercises, AcceptTheRightAnswerAndRefuseAWrongOne) {
  const Exercise& row = GetParam();
  // The three runs side by side, so that a program that sleeps (twinproc's child, ten
  // seconds) costs its time once: the test's own run of the command, which does not
  // depend on the lab's; the lab given a wrong answer; and the lab asking on a terminal,
  // where the right answer is typed once the test has seen it, in its own run or, for an
  // exercise with no command of its own, in the lab's.
  std::future<Seen> ownRun;
  if (*row.command != '\0')
    ownRun = std::async(std::launch::async, [&] { return own(row.command); });
  std::promise<std::string> toType;
  std::future<harness::Result> asked =
      std::async(std::launch::async,
                 [&, typed = toType.get_future().share()] { return asking(row.name, typed); });
  harness::Result wrong = lab({row.name, "--answer", row.wrong});
  const Seen labs = shown(wrong.out);
  const Seen seen = ownRun.valid() ? ownRun.get() : labs;
  const std::string answer = row.answer(seen);
  toType.set_value(answer);
  harness::Result right = asked.get();

  EXPECT_TRUE(wrong.exited(1)) << wrong.out;
  ASSERT_FALSE(labs.statuses.empty()) << "the lab showed no run:\n" << wrong.out;
  EXPECT_TRUE(row.claim(labs)) << "the run does not bear out the explanation:\n" << labs.out;
  ASSERT_FALSE(answer.empty()) << seen.out;
  ASSERT_NE(answer, row.wrong);
  // The answer that the run the lab showed when it asked bears out (the prompt, "> ",
  // comes before the run's output: the answer was typed on the terminal). It is the one
  // typed, unless the answer is a timing that the lab's run and the test's saw
  // differently; the lab then judges by its own run.
  std::string askedOut = right.out;
  if (const size_t prompt = askedOut.find("\n> "); prompt != std::string::npos)
    askedOut.erase(prompt + 1, 2);
  const std::string borneOut = row.answer(shown(askedOut));
  // Asking, the lab ends 0 whatever the answer.
  EXPECT_TRUE(right.exited(0)) << "answered " << answer << ":\n" << right.out << right.err;
  if (borneOut == answer || !row.timed)
    EXPECT_NE(right.out.find("Right: "), std::string::npos) << right.out;
  else
    EXPECT_NE(right.out.find("Not quite: the answer is " + borneOut + "."), std::string::npos)
        << right.out;
  if (*row.command == '\0') {
    EXPECT_NE(wrong.out.find("\n+++ b/"), std::string::npos) << "no diff -u of the change";
  }
}

INSTANTIATE_TEST_SUITE_P(Lab, Exercises, ::testing::ValuesIn(exercises), [](const auto& param) {
  std::string name = param.param.name;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
});

// Every exercise of the list is in the table above and on the worksheet; each program has
// at least one question, each group a break exercise and a write exercise.
TEST_F(LabTest, ListTableAndSheetHoldEveryExercise) {
  harness::Result list = lab({"--list"});
  ASSERT_TRUE(list.exited(0)) << list.err;
  harness::Result sheet = lab({"--sheet"}, 300s);
  ASSERT_TRUE(sheet.exited(0)) << sheet.err;
  std::istringstream lines(list.out);
  std::map<std::string, std::set<std::string>> kindsOf;
  int listed = 0;
  for (std::string name, program, kind; lines >> name >> program >> kind;) {
    std::string title;
    std::getline(lines, title);
    listed++;
    kindsOf[program].insert(kind);
    EXPECT_NE(sheet.out.find("\n## " + name + " (" + program + ", " + kind + ")"),
              std::string::npos)
        << name << " is not on the sheet";
    if (kind == "write") continue;
    bool tested = false;
    for (const Exercise& row : exercises) tested = tested || row.name == name;
    EXPECT_TRUE(tested) << name << " has no row in the exercise table";
  }
  EXPECT_EQ(kindsOf.size(), demo::programList.size());
  // Each folder of programs.list is a group.
  std::map<std::string, std::vector<std::string>> groupOf;
  for (const demo::ProgramEntry& entry : demo::programList)
    groupOf[std::string(entry.folder)].emplace_back(entry.name);
  for (const auto& [folder, group] : groupOf) {
    bool breaks = false, writes = false;
    for (const std::string& program : group) {
      EXPECT_GE(kindsOf[program].size(), 1u) << program << " has no exercise";
      breaks = breaks || kindsOf[program].count("break") > 0;
      writes = writes || kindsOf[program].count("write") > 0;
    }
    EXPECT_TRUE(breaks && writes) << group.front() << "'s group";
  }
  EXPECT_EQ(sheet.out.find("Answer:"), std::string::npos) << "the plain sheet has no answers";

  harness::Result unknown = lab({"nosuch"});
  EXPECT_TRUE(unknown.exited(2));
  EXPECT_EQ(unknown.err.find("lab: no exercise named 'nosuch'"), 0u) << unknown.err;
  EXPECT_NE(unknown.err.find(list.out), std::string::npos) << "the list follows";
}

// Asked in turn, an answer is a line of standard input, and an empty one is not scored.
TEST_F(LabTest, ReadsAnAnswerAsALineAndShowsAnEmptyOneUnscored) {
  for (const auto& [input, verdict] : std::vector<std::pair<std::string, std::string>>{
           {"4\n", "Right: 4."}, {"\n", "(not scored) the answer: 4"}, {"five\n", "Not quite"}}) {
    harness::Result r = lab({"arglist-empty"}, 60s, input);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_NE(r.out.find("\n" + verdict), std::string::npos) << r.out;
  }
  harness::Result help = lab({"--help"});
  EXPECT_TRUE(help.exited(0));
  EXPECT_EQ(help.out.find("Exercises on the fourteen programs"), 0u) << help.out;
}

// The skeleton keeps the program's shape and leaves its calls to write.
TEST_F(LabTest, SkeletonLeavesTheCallsAsTodo) {
  harness::Result r = lab({"skeleton", "chantalk"});
  ASSERT_TRUE(r.exited(0)) << r.err;
  const std::string skeleton = readFile("chantalk.cpp");
  EXPECT_NE(skeleton.find("// TODO: pipe; on failure, perror(\"pipe\") and exit(1)"),
            std::string::npos)
      << skeleton;
  EXPECT_NE(skeleton.find("pid_t child{};  // TODO: fork"), std::string::npos) << skeleton;
  EXPECT_EQ(skeleton.find("pipe(childToParent"), std::string::npos) << skeleton;
  EXPECT_TRUE(lab({"skeleton", "chantalk"}).exited(1)) << "an existing file is left alone";
}

}  // namespace
