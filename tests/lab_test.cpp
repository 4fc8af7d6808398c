// The lab, run as a learner runs it. For each exercise the test works out the right answer
// itself: for a question about an unchanged program from its own run of the command the
// lab shows, for a changed copy from the run the lab shows; the lab must accept that
// answer, typed in another of the forms the question lists, and refuse a wrong one with
// the reply it has for it, and the run must bear out the explanation. The parameters come
// from a seed the test sets (LAB_SEED), so that each row is the same run after run.
// lab_check_test.cpp tests ./lab check.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <csignal>
#include <fstream>
#include <functional>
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
#include "lab_run.h"
#include "programs_list.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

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

// The number that PATTERN's first group finds in TEXT, or -1.
long numberIn(const std::string& text, const std::string& pattern) {
  const std::string found = firstMatch(text, pattern);
  return found.empty() ? -1 : std::stol(found);
}

// One exercise's section of the worksheet: what it shows before the run.
struct Section {
  std::string prepare;   // "Made for it: `...`"
  std::string command;   // "    $ ..."
  std::string question;  // the line after the command
  std::string diff;      // a break exercise's change, as diff -u shows it
};

Section sectionOf(const std::string& sheet, const std::string& name) {
  Section section;
  const size_t start = sheet.find("\n## " + name + " (");
  if (start == std::string::npos) return section;
  const size_t end = sheet.find("\n## ", start + 1);
  const std::string text = sheet.substr(start, end == std::string::npos ? end : end - start);
  if (const size_t d = text.find("```diff\n"); d != std::string::npos)
    section.diff = text.substr(d + 8, text.find("```\n", d + 8) - d - 8);
  section.prepare = firstMatch(text, "^Made for it: `(.*)`$");
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("    $ ", 0) != 0) continue;
    section.command = line.substr(6);
    std::getline(in, line);  // the blank line
    std::getline(in, section.question);
    break;
  }
  return section;
}

// The run as the lab shows it, after the question and the line of its forms, up to its
// [exit ...] line.
Seen shown(const std::string& labOut) {
  Seen seen;
  const std::regex exit("\\n\\[exit ([0-9 ]+)\\]\\n");
  std::smatch m;
  if (!std::regex_search(labOut, m, exit)) return seen;
  seen.statuses = m[1];
  const std::string before = labOut.substr(0, static_cast<size_t>(m.position()) + 1);
  const size_t forms = before.find("\n(Answer with ", before.rfind("\n$ "));
  const size_t start = before.find('\n', forms + 1);
  seen.out =
      forms == std::string::npos || start == std::string::npos ? "" : before.substr(start + 1);
  return seen;
}

// The numbers of a question, in order ("7 x 7 product with 3 workers": 7, 7, 3).
std::vector<long> numbersOf(const std::string& text) {
  std::vector<long> numbers;
  const std::regex number("[0-9]+");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), number);
       it != std::sregex_iterator(); ++it)
    numbers.push_back(std::stol(it->str()));
  return numbers;
}

struct Exercise {
  const char* name;
  // Whether the test runs the command itself (a predict exercise), or reads the answer
  // from the run the lab shows (a break exercise, whose copy the lab builds).
  bool ownRun;
  std::function<std::string(const Seen&)> answer;
  // A wrong answer, from what the sheet shows before any run, and the start of what the
  // lab replies to it ("" for no reply of its own).
  std::function<std::string(const Section&)> wrong;
  const char* reply;
  // The right answer as the learner types it: another of the forms the question lists.
  std::function<std::string(const std::string&)> typed;
  // What the explanation claims of the run, checked against it.
  std::function<bool(const Seen&, const Section&)> claim = [](const Seen&, const Section&) {
    return true;
  };
  const char* seed = "1";
};
void PrintTo(const Exercise& row, std::ostream* os) {
  *os << row.name << " (seed " << row.seed << ")";
}

auto fixed(const char* answer) {
  return [answer](const Section&) { return std::string(answer); };
}
auto counted(const char* pattern) {
  return [pattern](const Seen& r) { return std::to_string(countLines(r.out, pattern)); };
}
auto as(const char* suffix) {
  return [suffix](const std::string& right) { return right + suffix; };
}
auto asIs() {
  return [](const std::string& right) { return right; };
}
std::string firstStatus(const Seen& r) { return r.statuses.substr(0, r.statuses.find(' ')); }
std::string lastStatus(const Seen& r) { return r.statuses.substr(r.statuses.rfind(' ') + 1); }
// Which of two runs, split by a line "---", printed PATTERN.
std::string whichRun(const Seen& r, const std::string& pattern) {
  const size_t split = r.out.find("\n---\n");
  const bool first = r.out.substr(0, split).find(pattern) != std::string::npos;
  const bool second = split != std::string::npos && r.out.find(pattern, split) != std::string::npos;
  return first && second ? "both" : first ? "first" : second ? "second" : "neither";
}
// The line a diff takes out, without its "-".
std::string removedLine(const Section& s) { return firstMatch(s.diff, "^-( .*)$"); }

const std::string workerNote = "thread writing to msg";
const std::string mainNote = "main thread writing to msg";

// chantalk-unclosed for one seed: the copy leaves out the close the seed draws, and the
// program hangs (status 124 under its time limit) exactly when that is a writing end ([1]).
// (That the removed line keeps no comment is checked for every exercise.)
Exercise unclosed(const char* seed) {
  auto leftOpenIsAWritingEnd = [](const Section& s) {
    return removedLine(s).find("[1]") != std::string::npos;
  };
  return {"chantalk-unclosed",
          false,
          [](const Seen& r) { return r.statuses == "124" ? "no" : "yes"; },
          [=](const Section& s) { return leftOpenIsAWritingEnd(s) ? "yes" : "no"; },
          "",
          asIs(),
          [=](const Seen& r, const Section& s) {
            return leftOpenIsAWritingEnd(s) == (r.statuses == "124");
          },
          seed};
}

const std::vector<Exercise> exercises = {
    {"greeter-lineecho", true, counted("^you wrote"), fixed("1"),
     "1 would need a buffer of at least 14 bytes", as(" lines."),
     [](const Seen& r, const Section&) {
       return r.out == "you wrote : hello wor\nyou wrote : ld \n\nexit \n";
     }},
    {"greeter-unchecked", false, [](const Seen& r) { return r.statuses; }, fixed("1"),
     "1 is the unchanged greeter's status", asIs(),
     [](const Seen& r, const Section&) { return r.out.empty(); }},
    {"lineecho-pieces", true, counted("^you wrote"), fixed("1"),
     "1 would need a buffer of at least", as(" Lines"),
     [](const Seen& r, const Section& s) {
       // Pieces of 9 letters but the last, which ends with the line's newline.
       const long letters = numbersOf(s.question).at(0);
       long seen = 0;
       std::istringstream in(r.out);
       for (std::string l; std::getline(in, l);)
         if (l.rfind("you wrote : ", 0) == 0) seen += static_cast<long>(l.size()) - 12;
       return seen == letters && countLines(r.out, "^you wrote : [a-z]{10}") == 0;
     }},
    {"lineecho-eintr", false, lastStatus, fixed("0"), "0 would mean the read went on", as("."),
     [](const Seen& r, const Section&) {
       return r.out.find("read error: Interrupted system call\n") != std::string::npos &&
              r.out.find("you wrote") == std::string::npos && firstStatus(r) == "141";
     }},
    {"lineecho-restart", false,
     [](const Seen& r) { return countLines(r.out, "^you wrote : late$") ? "yes" : "no"; },
     fixed("no"), "no would be right without SA_RESTART",
     [](const std::string&) { return std::string("Yes."); },
     [](const Seen& r, const Section&) { return lastStatus(r) == "0"; }},
    {"arglist-empty", true, counted("^argv"),
     [](const Section& s) {
       // argv[0] left out: the arguments alone.
       return std::to_string(std::count(s.command.begin(), s.command.end(), ' '));
     },
     "that leaves out argv[0]", as(" lines"),
     [](const Seen& r, const Section& s) {
       return countLines(r.out, "^argv\\[[0-9]+\\]=$") ==
              static_cast<int>(std::count(s.command.begin(), s.command.end(), '\'') / 2);
     }},
    {"arglist-sigpipe", true, firstStatus, fixed("0"), "0 would need a reader", asIs(),
     [](const Seen& r, const Section&) {
       // Killed, no message; or, with SIGPIPE ignored where the lab started, the report.
       return firstStatus(r) == "141" ? r.out.empty() : r.out == "write error: Broken pipe\n";
     }},
    {"argmean-mean", true, [](const Seen& r) { return firstMatch(r.out, "^avg=(\\S+)$"); },
     fixed("0"), "",
     [](const std::string& right) {
       // 13.500000 typed as 13.5, 17.000000 as 17.
       std::string shorter = right.substr(0, right.find_last_not_of('0') + 1);
       if (shorter.back() == '.') shorter.pop_back();
       return shorter;
     }},
    {"sortfeed-sigpipe-ignored", false, firstStatus, fixed("141"),
     "141 (128 + 13) is the shell's status", asIs(),
     [](const Seen& r, const Section&) {
       return r.out.find("write error: Broken pipe\n") != std::string::npos;
     }},
    {"rawwrite-overwrite", true,
     [](const Seen& r) { return std::to_string(countLines(r.out, "")); }, fixed("1"),
     "1 would be right with O_TRUNC", as(" lines"),
     [](const Seen& r, const Section& s) {
       // The 12 bytes first, and the file's length as it was.
       return r.out.rfind("hello world\n", 0) == 0 &&
              static_cast<long>(r.out.size()) == numbersOf(s.question).at(1);
     }},
    {"rawwrite-fork-shared", false, counted("^hello world$"), fixed("1"),
     "1 would be right if each process", asIs(),
     [](const Seen& r, const Section&) {
       return r.out.rfind("hello world\nhello world\n", 0) == 0;
     }},
    {"rawwrite-fork-apart", false, counted("^hello world$"), fixed("2"),
     "2 would be right if both wrote", as(" line"),
     [](const Seen& r, const Section&) {
       return r.out.rfind("hello world\n", 0) == 0 &&
              r.out.rfind("hello world\nhello world\n", 0) != 0;
     }},
    {"streamwrite-no-fclose", false,
     [](const Seen& r) { return countLines(r.out, "^sum = 13$") == 1 ? "yes" : "no"; }, fixed("no"),
     "returning from main calls exit", [](const std::string&) { return std::string("YES"); }},
    {"twinproc-stdbuf", true, counted("^before fork"), fixed("2"), "2 would be right into a pipe",
     as(" time"),
     [](const Seen& r, const Section&) { return countLines(r.out, "^after fork") == 2; }},
    {"twinproc-fflush", false, counted("^before fork"), fixed("2"),
     "2 is what the unchanged twinproc gives", asIs(),
     [](const Seen& r, const Section&) { return countLines(r.out, "^after fork") == 2; }},
    {"twinproc-wnohang", false,
     [](const Seen& r) { return firstMatch(r.out, "^first waitpid: (-?[0-9]+)$"); }, fixed("-1"),
     "-1 would be a failure", asIs(),
     [](const Seen& r, const Section&) {
       // At last, the child's own pid, as the parent's line names it.
       const long child = numberIn(r.out, "^after fork in the parent, child=([0-9]+),");
       return child > 0 && numberIn(r.out, "^last waitpid: ([0-9]+)$") == child &&
              r.out.find(" Child ended normaly .\n") != std::string::npos;
     }},
    {"filesort-unclosed", false,
     [](const Seen& r) {
       const std::string fd = firstMatch(r.out, " ([02-9]) -> .*/results$");
       return fd.empty() ? std::string("none") : fd;
     },
     fixed("none"), "none would be right for the unchanged filesort", as("."),
     [](const Seen& r, const Section&) {
       // 3 is ls's own, open on the directory it lists.
       return countLines(r.out, " 3 -> /proc/[0-9]+/fd$") == 1 &&
              countLines(r.out, " 1 -> .*/results$") == 1;
     }},
    {"filesort-exec-flushed", false,
     [](const Seen& r) {
       std::istringstream in(r.out);
       int n = 0;
       for (std::string l; std::getline(in, l);) {
         n++;
         if (l == "sorted by filesort") return std::to_string(n);
       }
       return std::string("0");
     },
     fixed("0"), "0 would be right without the fflush", asIs(),
     [](const Seen& r, const Section&) {
       const std::string rest = r.out.substr(r.out.find('\n') + 1);
       return rest == harness::systemSort(rest);  // sort's output, after the line
     }},
    {"unpackrun-status", true, [](const Seen& r) { return r.statuses; }, fixed("1"),
     "1 is what unpackrun itself ends with", asIs(),
     [](const Seen& r, const Section&) { return r.out.find("unzip:") != std::string::npos; }},
    {"chantalk-order", true,
     [](const Seen& r) {
       std::string order;
       std::istringstream in(r.out);
       for (std::string l; std::getline(in, l);)
         if (l.find(" received [") != std::string::npos)
           order += (order.empty() ? "" : " ") + l.substr(0, l.find(' '));
       return order;
     },
     fixed("child child parent parent"),
     "that is the order into a pipe with stdio's default buffering",
     [](const std::string& right) {
       std::string typed = right;
       std::replace(typed.begin(), typed.end(), ' ', ',');
       return "Then " + typed + ".";
     }},
    // The copy leaves out one of four closes, as the seed draws: rows for four seeds. A
    // writing end left open is a hang, a reading end is not.
    unclosed("1"),
    unclosed("2"),
    unclosed("3"),
    unclosed("4"),
    {"pairtalk-pieces", false, counted("^parent received"), fixed("2"),
     "2 is what the unchanged pairtalk shows", as(" report")},
    {"sortfeed-reports", true, counted("parent received"),
     [](const Section& s) { return std::to_string(numbersOf(s.question).at(0)); },
     "that is one report per line", as(" reports"),
     [](const Seen& r, const Section& s) {
       // Every report but the last holds 255 bytes.
       const long total = numbersOf(s.question).at(2);
       return countLines(r.out, "parent received") == static_cast<int>((total + 254) / 255);
     }},
    {"sortfeed-late-wait", false, [](const Seen& r) { return firstMatch(r.out, "^ *([A-Z])$"); },
     fixed("S"), "S (sleeping) is the parent's state",
     [](const std::string&) { return std::string("zombie."); },
     [](const Seen& r, const Section&) { return firstMatch(r.out, "^ *([A-Z])$") == "Z"; }},
    {"sortfeed-child-exit", false, counted("sortfeed starts"), fixed("1"),
     "1 would be right if the child ended with _exit", as(" lines"),
     [](const Seen& r, const Section&) {
       return r.out.find("parent received [sortfeed starts\n]\n") != std::string::npos &&
              r.out.find("execvp: No such file or directory\n") != std::string::npos;
     }},
    {"sortfeed-child-_exit", false, counted("sortfeed starts"), fixed("2"),
     "2 is what the child's exit gives", asIs(),
     [](const Seen& r, const Section&) {
       return r.out.find("parent received") == std::string::npos &&
              r.out.find("execvp: No such file or directory\n") != std::string::npos;
     }},
    {"notepass-note", false,
     [](const Seen& r) { return firstMatch(r.out, "^main thread reading msg: (.*)$"); },
     [](const Section&) { return workerNote; }, "that is the worker's whole note",
     [](const std::string& right) { return "\"" + right + "\"."; },
     [](const Seen& r, const Section& s) {
       const size_t copied = static_cast<size_t>(numbersOf(s.question).at(0));
       return firstMatch(r.out, "^main thread reading msg: (.*)$") ==
              workerNote.substr(0, copied) + mainNote.substr(copied);
     }},
    {"notepass-no-join", false,
     [](const Seen& r) { return whichRun(r, "ThreadSanitizer: data race"); }, fixed("neither"),
     "both runs print the same two lines",
     [](const std::string& right) { return "The " + right + " run."; },
     [](const Seen& r, const Section&) {
       return countLines(r.out, "^main thread reading msg: thread writing to msg$") == 2;
     }},
    {"notepass-counter", false,
     [](const Seen& r) { return whichRun(r, "ThreadSanitizer: data race"); }, fixed("neither"),
     "counter++ looks like one step", as("!")},
    {"parmatmul-cells", false,
     [](const Seen& r) { return firstMatch(r.out, "^worker 0: ([0-9]+) cells$"); },
     [](const Section& s) {
       const std::vector<long> n = numbersOf(s.question);
       return std::to_string(n.at(0) * n.at(0));  // every cell
     },
     "", as(" cells"),
     [](const Seen& r, const Section& s) {
       const std::vector<long> n = numbersOf(s.question);
       long sum = 0, least = n.at(0) * n.at(0), most = 0;
       for (long w = 0; w < n.at(2); w++) {
         const long cells = numberIn(r.out, "^worker " + std::to_string(w) + ": ([0-9]+) cells$");
         sum += cells, least = std::min(least, cells), most = std::max(most, cells);
       }
       return sum == n.at(0) * n.at(0) && most - least <= 1;
     }},
    {"parmatmul-step", false,
     [](const Seen& r) { return firstMatch(r.out, "cells right: ([0-9]+)"); },
     [](const Section& s) { return std::to_string(numbersOf(s.question).back()); },
     "every cell would be right", asIs(),
     [](const Seen& r, const Section& s) {
       const long cells = numbersOf(s.question).back();
       return numberIn(r.out, "never written: ([0-9]+)") ==
              cells - numberIn(r.out, "cells right: ([0-9]+)");
     }},
};

// The lines of the progress file for exercise NAME: the verdict of each, in order.
std::vector<std::string> progressLinesOf(const fs::path& file, const std::string& name) {
  std::vector<std::string> verdicts;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + "\t", 0) == 0)
      verdicts.push_back(
          line.substr(name.size() + 1, line.find('\t', name.size() + 1) - name.size() - 1));
  return verdicts;
}

class Exercises : public LabTest, public ::testing::WithParamInterface<Exercise> {};

TEST_P(Exercises, AcceptTheRightAnswerAndRefuseAWrongOne) {
  const Exercise& row = GetParam();
  seed = row.seed;
  const harness::Result sheet = lab({"--sheet"}, 60s);
  ASSERT_TRUE(sheet.exited(0)) << sheet.describe();
  const Section section = sectionOf(sheet.out, row.name);
  ASSERT_FALSE(section.command.empty()) << row.name << " is not on the sheet:\n" << sheet.out;
  const std::string wrongAnswer = row.wrong(section);
  // The runs side by side, so that a program that sleeps (twinproc's child, ten seconds)
  // costs its time once: the test's own run of the command, which does not depend on the
  // lab's; the lab given a wrong answer; and the lab asking on a terminal, where the right
  // answer is typed once the test has seen it, in its own run or, for an exercise with no
  // command of its own, in the lab's.
  std::future<Seen> ownRun;
  if (row.ownRun)
    ownRun = std::async(std::launch::async, [&] {
      return own((section.prepare.empty() ? "" : section.prepare + "\n") + section.command);
    });
  std::promise<std::string> toType;
  std::future<harness::Result> asked =
      std::async(std::launch::async,
                 [&, typed = toType.get_future().share()] { return asking(row.name, typed); });
  harness::Result wrong = lab({row.name, "--answer", wrongAnswer});
  const Seen labs = shown(wrong.out);
  const Seen seen = ownRun.valid() ? ownRun.get() : labs;
  const std::string answer = row.answer(seen);
  toType.set_value(row.typed(answer));
  harness::Result right = asked.get();

  ASSERT_FALSE(labs.statuses.empty()) << "the lab showed no run:\n" << wrong.out << wrong.err;
  EXPECT_THAT(wrong.out, HasSubstr("\n$ " + section.command + "\n"))
      << "the sheet's command, for the same seed";
  EXPECT_TRUE(row.claim(labs, section)) << "the run does not bear out the explanation:\n"
                                        << labs.out;
  ASSERT_FALSE(answer.empty()) << seen.out;
  ASSERT_NE(answer, wrongAnswer) << seen.out;
  if (row.ownRun) {
    EXPECT_EQ(row.answer(labs), answer) << "the lab's run and the test's differ";
  }
  EXPECT_TRUE(wrong.exited(1)) << wrong.out << wrong.err;
  EXPECT_THAT(wrong.out, HasSubstr("\nNot quite: the answer is " + answer + ".\n" + row.reply));
  EXPECT_THAT(wrong.out, Not(HasSubstr("\nwrong\n"))) << "the judge's own verdict line";
  // The question lists its forms, among them each word that the answer is typed with.
  const std::string forms = firstMatch(wrong.out, "^(\\(Answer with .*)$");
  EXPECT_FALSE(forms.empty()) << wrong.out;
  auto wordsOf = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
      return std::isalnum(c) || c == '\'' ? static_cast<char>(std::tolower(c)) : ' ';
    });
    std::istringstream in(text);
    return std::set<std::string>(std::istream_iterator<std::string>(in),
                                 std::istream_iterator<std::string>());
  };
  for (const std::string& word : wordsOf(row.typed(answer)))
    if (wordsOf(answer).count(word) == 0) {
      EXPECT_THAT(wordsOf(forms), ::testing::Contains(word)) << forms;
    }
  // Asking, the lab ends 0 whatever the answer.
  EXPECT_TRUE(right.exited(0)) << "typed " << row.typed(answer) << ":\n" << right.out << right.err;
  EXPECT_THAT(right.out, HasSubstr("Right: " + answer + ".")) << "typed " << row.typed(answer);
  if (!row.ownRun) {
    EXPECT_THAT(wrong.out, HasSubstr("\n+++ b/")) << "no diff -u of the change";
  }
  // A comment of the source never shows in the diff's changed lines.
  std::istringstream diff(section.diff);
  for (std::string line; std::getline(diff, line);) {
    if (line.rfind("-", 0) == 0 && line.rfind("---", 0) != 0) {
      EXPECT_THAT(line, Not(HasSubstr("//")));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lab, Exercises, ::testing::ValuesIn(exercises), [](const auto& param) {
  std::string name = param.param.name + std::string("_seed") + param.param.seed;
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
  for (std::string name, program, kind; lines >> name >> program >> kind;) {
    std::string title;
    std::getline(lines, title);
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

// What the command line does not take is refused, before anything runs: status 2.
struct Refusal {
  const char* name;
  std::vector<std::string> args;
  const char* err;
};
void PrintTo(const Refusal& row, std::ostream* os) { *os << row.name; }

class Refusals : public LabTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, EndWithStatus2AndSaySo) {
  const Refusal& row = GetParam();
  if (std::string(row.name) == "badSeed") seed = "12abc";
  const harness::Result r = lab(row.args);
  EXPECT_TRUE(r.exited(2)) << r.describe();
  EXPECT_THAT(r.err, HasSubstr(row.err));
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(progressFile())) << "nothing was judged";
}

INSTANTIATE_TEST_SUITE_P(
    Lab, Refusals,
    ::testing::Values(
        Refusal{"listExtra", {"--list", "extra"}, "lab: unexpected argument 'extra'"},
        Refusal{"sheetBogus", {"--sheet", "--bogus"}, "lab: unexpected argument '--bogus'"},
        Refusal{
            "sheetSeedMissing", {"--sheet", "--seed"}, "usage: lab --sheet [--answers] [--seed S]"},
        Refusal{"sheetSeedNoNumber",
                {"--sheet", "--seed", "x1"},
                "lab: a seed is a number of at most nine digits, not 'x1'"},
        Refusal{"answerExtra",
                {"greeter-lineecho", "--answer", "2", "extra"},
                "lab: unexpected argument 'extra'"},
        Refusal{"answerMissing", {"greeter-lineecho", "--answer"}, "usage: lab NAME --answer TEXT"},
        Refusal{
            "revealExtra", {"greeter-lineecho", "--reveal", "x"}, "lab: unexpected argument 'x'"},
        Refusal{"exerciseEmptyArgument", {"greeter-lineecho", ""}, "lab: unexpected argument ''"},
        Refusal{"exerciseUnknownOption",
                {"greeter-lineecho", "--answers"},
                "lab: unexpected argument '--answers'"},
        Refusal{"emptyName", {""}, "lab: no exercise named ''"},
        Refusal{"unknownOption", {"--seed"}, "lab: unexpected argument '--seed'"},
        Refusal{"progressExtra", {"--progress", "all"}, "lab: unexpected argument 'all'"},
        Refusal{"restartExtra", {"--restart", "now"}, "lab: unexpected argument 'now'"},
        Refusal{"helpExtra", {"--help", "me"}, "lab: unexpected argument 'me'"},
        Refusal{"skeletonExtra",
                {"skeleton", "greeter", "a.cpp", "b.cpp"},
                "lab: unexpected argument 'b.cpp'"},
        Refusal{"badSeed",
                {"greeter-lineecho", "--reveal"},
                "lab: a seed is a number of at most nine digits, not '12abc'"}),
    harness::RowName());

// Asked in turn, an answer is a line of standard input: an empty one is not scored, one
// that is none of the question's forms is asked again, and end of input stops.
TEST_F(LabTest, ReadsAnAnswerAsALineAndAsksAgainForOneOfItsForms) {
  seed = "1";
  for (const auto& [input, verdict] : std::vector<std::pair<std::string, std::string>>{
           {"2\n", "\nRight: 2.\n"},
           {"\n", "\n(not scored) the answer: 2\n"},
           {"five\n",
            "\"five\" is none of the forms that this question takes. (Answer with a number in "
            "digits"},
           {"five\n2.\n", "\nRight: 2.\n"},
           {"3\n", "\nNot quite: the answer is 2.\n"}}) {
    harness::Result r = lab({"greeter-lineecho"}, 60s, input);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(verdict)) << "typed " << input;
  }
  // An answer that is none of the forms, given on the command line, is not scored.
  harness::Result unreadable = lab({"greeter-lineecho", "--answer", "two"});
  EXPECT_TRUE(unreadable.exited(1));
  EXPECT_THAT(
      unreadable.out,
      HasSubstr("\nNot an answer of this question's form, so not scored: the answer is 2.\n"));
  EXPECT_EQ(progressLinesOf(progressFile(), "greeter-lineecho").size(), 3u)
      << "one line for each answer judged:\n"
      << readFile(progressFile());
  harness::Result help = lab({"--help"});
  EXPECT_TRUE(help.exited(0));
  EXPECT_EQ(help.out.find("Exercises on the fourteen programs"), 0u) << help.out;
  EXPECT_THAT(help.out, HasSubstr("$XDG_STATE_HOME/posix_demos/lab-progress"));
  EXPECT_THAT(help.out, Not(HasSubstr("nothing anywhere else")));
}

// ./lab asks the exercises not yet answered, in order, keeps each answer in the progress
// file (XDG_STATE_HOME), and goes on where the learner stopped; --progress shows the
// answers and the score, --restart starts over. HOME is left as it was.
TEST_F(LabTest, GoesOnWhereTheLearnerStopped) {
  seed = "1";
  harness::Result first =
      lab({}, 120s, "2\n");  // the first exercise's answer, then the end of input
  EXPECT_TRUE(first.exited(0)) << first.describe();
  EXPECT_THAT(first.out, HasSubstr("\n== greeter-lineecho (greeter)"));
  EXPECT_THAT(first.out, HasSubstr("\nRight: 2.\n"));
  EXPECT_THAT(first.out, HasSubstr("\n== greeter-unchecked (greeter)"));
  EXPECT_THAT(first.out,
              HasSubstr("\nStopped here; the next ./lab goes on with greeter-unchecked.\n1 of "));
  EXPECT_THAT(progressLinesOf(progressFile(), "greeter-lineecho"), ::testing::ElementsAre("right"));

  harness::Result second = lab({}, 120s, "1\n");  // greeter-unchecked's, a wrong one
  EXPECT_TRUE(second.exited(0)) << second.describe();
  EXPECT_THAT(second.out, Not(HasSubstr("\n== greeter-lineecho (greeter)")));
  EXPECT_THAT(second.out, HasSubstr("\n1 exercise answered before is left out:\n"));
  EXPECT_THAT(second.out, HasSubstr("\n== greeter-unchecked (greeter)"));
  EXPECT_THAT(second.out, HasSubstr("\nNot quite: the answer is 0.\n"));
  EXPECT_THAT(second.out,
              HasSubstr("\nStopped here; the next ./lab goes on with lineecho-pieces.\n"));

  harness::Result progress = lab({"--progress"});
  EXPECT_TRUE(progress.exited(0)) << progress.describe();
  EXPECT_THAT(progress.out, HasSubstr("\n  greeter-lineecho          right: 2\n"));
  EXPECT_THAT(progress.out,
              HasSubstr("\n  greeter-unchecked         wrong: answered 1, the answer was 0\n"));
  EXPECT_THAT(progress.out, HasSubstr("\n  lineecho-pieces           not answered yet\n"));
  const int asked = static_cast<int>(exercises.size()) - 3;  // chantalk-unclosed has four rows
  EXPECT_THAT(progress.out, HasSubstr("\n1 of " + std::to_string(asked) + " right, 1 wrong, " +
                                      std::to_string(asked - 2) +
                                      " not answered yet: ./lab goes on with lineecho-pieces.\n"));

  harness::Result restart = lab({"--restart"}, 120s, "");
  EXPECT_TRUE(restart.exited(0)) << restart.describe();
  EXPECT_THAT(restart.out, HasSubstr("The answers given before are forgotten"));
  EXPECT_THAT(restart.out, HasSubstr("\n== greeter-lineecho (greeter)"));
  EXPECT_THAT(restart.out,
              HasSubstr("\nStopped here; the next ./lab goes on with greeter-lineecho.\n0 of "));
  EXPECT_FALSE(fs::exists(progressFile()));
  EXPECT_TRUE(fs::is_empty(root() / "home")) << "the progress goes to XDG_STATE_HOME alone";
}

// Without XDG_STATE_HOME the progress goes to ~/.local/state.
TEST_F(LabTest, KeepsItsProgressInTheHomeWithoutXdgStateHome) {
  seed = "1";
  harness::Launch launch = labLaunch({"greeter-lineecho", "--answer", "2 lines"}, 60s);
  // The harness's environment may carry one of its own: an empty one is unset for the lab.
  launch.env["XDG_STATE_HOME"] = "";
  const harness::Result r = harness::run(launch);
  EXPECT_TRUE(r.exited(0)) << r.describe();
  EXPECT_THAT(
      progressLinesOf(root() / "home/.local/state/posix_demos/lab-progress", "greeter-lineecho"),
      ::testing::ElementsAre("right"));
}

// The parameters come from a seed: the sheet names its seed, the same seed gives the same
// questions, with the answers too, and another seed others; without LAB_SEED each attempt
// draws its own.
TEST_F(LabTest, DrawsTheParametersFromASeed) {
  const harness::Result seven = lab({"--sheet", "--seed", "7"});
  ASSERT_TRUE(seven.exited(0)) << seven.describe();
  EXPECT_THAT(seven.out,
              HasSubstr("\nSeed 7: `./lab --sheet --answers --seed 7` gives these questions"));
  EXPECT_EQ(lab({"--sheet", "--seed", "7"}).out, seven.out);
  seed = "7";
  EXPECT_EQ(lab({"--sheet"}).out, seven.out) << "LAB_SEED is the sheet's seed too";
  // Each drawn exercise asks something else for other seeds; chantalk-unclosed leaves out
  // one of four closes.
  std::vector<std::future<std::string>> sheets;
  for (int other = 1; other <= 16; other++)
    sheets.push_back(std::async(std::launch::async, [this, other] {
      return lab({"--sheet", "--seed", std::to_string(other)}).out;
    }));
  std::map<std::string, std::set<std::string>> asked;
  std::set<std::string> removed;
  for (std::future<std::string>& sheet : sheets) {
    const std::string text = sheet.get();
    for (const char* name :
         {"lineecho-pieces", "arglist-empty", "argmean-mean", "rawwrite-overwrite",
          "sortfeed-reports", "notepass-note", "parmatmul-cells", "parmatmul-step"}) {
      const Section section = sectionOf(text, name);
      asked[name].insert(section.prepare + section.command + section.question);
    }
    removed.insert(removedLine(sectionOf(text, "chantalk-unclosed")));
  }
  for (const auto& [name, questions] : asked) EXPECT_GE(questions.size(), 8u) << name;
  EXPECT_EQ(removed.size(), 4u);
  // Two attempts without LAB_SEED: each names a seed of its own.
  seed.clear();
  std::set<std::string> seeds;
  for (int attempt = 0; attempt < 3; attempt++)
    seeds.insert(firstMatch(lab({"lineecho-pieces", "--answer", "?"}).out, "\\(seed ([0-9]+):"));
  EXPECT_GE(seeds.size(), 2u);
  EXPECT_EQ(seeds.count(""), 0u) << "the heading names the seed";
}

// The sheet with the answers asks the same questions as the sheet without, for one seed,
// each with an answer measured here.
TEST_F(LabTest, SheetWithAnswersAsksTheSameQuestions) {
  const harness::Result plain = lab({"--sheet", "--seed", "11"});
  const harness::Result answered = lab({"--sheet", "--answers", "--seed", "11"}, 300s);
  ASSERT_TRUE(answered.exited(0)) << answered.describe();
  std::string questions;
  std::istringstream in(answered.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Answer: ", 0) == 0) {
      questions.pop_back();  // the blank line before the answer
      continue;
    }
    questions += line + "\n";
  }
  EXPECT_EQ(questions, plain.out);
  EXPECT_EQ(countLines(answered.out, "^Answer: \\*\\*[^*]+\\*\\*\\. "),
            countLines(plain.out, "^## .*, (predict|break)\\)"));
}

// An exercise whose preparation fails (here every file it writes is limited to 0 bytes)
// stops with its message, scores nothing and gives no answer.
TEST_F(LabTest, AnExerciseThatCannotRunGivesNoAnswer) {
  seed = "1";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"rawwrite-overwrite", "--reveal"},
        {"rawwrite-overwrite", "--answer", "3"}}) {
    harness::Launch launch = labLaunch(args, 60s);
    launch.when.limits = {{RLIMIT_FSIZE, 0}};
    const harness::Result r = harness::run(launch);
    EXPECT_TRUE(r.exited(3)) << r.describe();
    EXPECT_THAT(
        r.err,
        HasSubstr("lab: rawwrite-overwrite cannot run here: its preparation failed: printf '"));
    EXPECT_THAT(r.out, Not(HasSubstr("Right"))) << "no verdict";
    EXPECT_THAT(r.out, Not(HasSubstr("Not quite")));
    if (args[1] == "--reveal") {
      EXPECT_EQ(r.out, "") << "no answer key";
    }
  }
  EXPECT_FALSE(fs::exists(progressFile()));
}

// The processes whose environment holds TEXT ("TMPDIR=..."), this test's own aside.
std::vector<pid_t> processesWith(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos || std::stoi(pid) == getpid())
      continue;
    std::ifstream environ(entry.path() / "environ");
    std::string variables((std::istreambuf_iterator<char>(environ)),
                          std::istreambuf_iterator<char>());
    if (variables.find(std::string(1, '\0') + text + '\0') != std::string::npos ||
        variables.rfind(text + '\0', 0) == 0)
      found.push_back(std::stoi(pid));
  }
  return found;
}

// Ctrl-C at the prompt, while the exercise's run hangs, ends the lab and every process it
// started: none is left with the lab's TMPDIR, which they all inherit.
TEST_F(LabTest, CtrlCAtThePromptLeavesNothingRunning) {
  // A seed whose copy of chantalk leaves a writing end open, so that its run hangs.
  for (int other = 1; other <= 24 && seed.empty(); other++)
    if (removedLine(
            sectionOf(lab({"--sheet", "--seed", std::to_string(other)}).out, "chantalk-unclosed"))
            .find("[1]") != std::string::npos)
      seed = std::to_string(other);
  ASSERT_FALSE(seed.empty());
  harness::Launch launch = labLaunch({"chantalk-unclosed"}, 60s);
  launch.when.input = harness::Input::Terminal;
  bool prompted = false;
  std::vector<pid_t> left;
  launch.during = [&](harness::Session& session) {
    prompted = session.waitForOutput("\n> ", 50s);
    std::this_thread::sleep_for(300ms);  // the run has started and hangs
    // Ctrl-C: SIGINT to the foreground process group, the lab's (the terminal the harness
    // gives is not the lab's controlling terminal, so the test sends it itself).
    ::kill(-session.pid(), SIGINT);
    // At once when the lab has ended, before anything else (its time limit) ends the rest.
    harness::waitUntil(
        [&] {
          const auto state = harness::processState(session.pid());
          return !state || state->state == 'Z';
        },
        20s);
    left = processesWith("TMPDIR=" + (root() / "tmp").string());
  };
  const harness::Result r = harness::run(launch);
  ASSERT_TRUE(prompted) << r.out;
  EXPECT_TRUE(r.exited(130)) << r.describe();
  EXPECT_TRUE(left.empty()) << left.size() << " processes left, the first " << left.front();
  EXPECT_TRUE(fs::is_empty(root() / "tmp")) << "the scratch directory is removed";
}

// The skeleton keeps the program's shape and leaves its lesson to write: the calls, and
// parmatmul's worker walk. A comment stays a comment; no comment becomes a TODO.
TEST_F(LabTest, SkeletonLeavesTheLessonToWrite) {
  harness::Result r = lab({"skeleton", "chantalk"});
  ASSERT_TRUE(r.exited(0)) << r.err;
  const std::string chantalk = readFile("chantalk.cpp");
  EXPECT_THAT(chantalk, HasSubstr("// TODO: pipe; on failure, perror(\"pipe\") and exit(1)"));
  EXPECT_THAT(chantalk, HasSubstr("pid_t child{};  // TODO: fork"));
  EXPECT_THAT(
      chantalk,
      HasSubstr(
          "    // no writing end of the incoming pipe may stay open here\n    // TODO: close\n"));
  EXPECT_THAT(chantalk, Not(HasSubstr("pipe(childToParent")));
  EXPECT_TRUE(lab({"skeleton", "chantalk"}).exited(1)) << "an existing file is left alone";

  ASSERT_TRUE(lab({"skeleton", "filesort"}).exited(0));
  const std::string filesort = readFile("filesort.cpp");
  EXPECT_THAT(filesort, HasSubstr("    // Started with standard input or output closed, open() "
                                  "hands out 0 or 1 itself. A\n"));
  EXPECT_EQ(countLines(filesort, "TODO.*Started with"), 0) << filesort;
  EXPECT_THAT(filesort, HasSubstr("// TODO: execvp with \"sort\""));

  ASSERT_TRUE(lab({"skeleton", "parmatmul"}).exited(0));
  const std::string parmatmul = readFile("parmatmul.cpp");
  EXPECT_THAT(
      parmatmul,
      HasSubstr("void* task2(void* arg) {\n    // TODO: this worker's share of the product."));
  EXPECT_THAT(parmatmul, Not(HasSubstr("i += step"))) << "the walk is the learner's";
  EXPECT_THAT(parmatmul, Not(HasSubstr("info->index")));
  EXPECT_THAT(parmatmul, HasSubstr("printf(\"duration: %g s\\n\", t1 - t0);"))
      << "what it prints stays";
  // Every TODO names a call, and holds no comment of the source.
  for (const std::string& skeleton : {chantalk, filesort, parmatmul})
    EXPECT_EQ(countLines(skeleton, "// TODO: .*//"), 0) << skeleton;
}

// ---- The commands the lab asks about, against those the learner has seen ---------------

// The runs of the programs in COMMAND, each as a template: the pipeline that runs it, its
// blanks single and each run of digits #. The command is cut into pipelines at ;, &&, ||,
// &, line ends and the brackets of a group, outside quotes; a group stands as (…) in the
// pipeline around it. Only the pipelines that run a program (./NAME) count.
void cut(const std::string& s, size_t& i, char close, std::vector<std::string>& pipelines) {
  std::string current;
  const auto at = [&](const char* text) {
    return s.compare(i, std::char_traits<char>::length(text), text) == 0;
  };
  auto end = [&] {
    pipelines.push_back(current);
    current.clear();
  };
  auto copyQuoted = [&](char quote) {
    current += s[i++];
    while (i < s.size() && s[i] != quote) {
      if (quote == '"' && s[i] == '\\' && i + 1 < s.size()) current += s[i++];
      current += s[i++];
    }
    if (i < s.size()) current += s[i++];
  };
  while (i < s.size()) {
    const char c = s[i];
    const char before = current.empty() ? ' ' : current.back();
    if (c == '\'' || c == '"') {
      copyQuoted(c);
    } else if (c == '\\' && i + 1 < s.size()) {
      current += s.substr(i, 2);
      i += 2;
    } else if (c == '$' && i + 1 < s.size() && (s[i + 1] == '(' || s[i + 1] == '{')) {
      // A substitution is part of its word, brackets and all.
      current += s[i++];
      int depth = 0;
      do {
        if (s[i] == '\'' || s[i] == '"') {
          copyQuoted(s[i]);
          continue;
        }
        depth += s[i] == '(' || s[i] == '{' ? 1 : s[i] == ')' || s[i] == '}' ? -1 : 0;
        current += s[i++];
      } while (i < s.size() && depth > 0);
    } else if (c == close) {
      i++;
      break;
    } else if (c == '(' || (c == '{' && (before == ' ' || before == ';'))) {
      i++;
      cut(s, i, c == '(' ? ')' : '}', pipelines);
      current += c == '(' ? "(…)" : "{…}";
    } else if (c == ';' || c == '\n' || (c == '&' && before != '>' && before != '<' && !at("&>")) ||
               at("||")) {
      end();
      i += at("&&") || at("||") ? 2u : 1u;
    } else {
      current += c;
      i++;
    }
  }
  end();
}

std::set<std::string> templatesOf(const std::string& command) {
  std::vector<std::string> pipelines;
  size_t i = 0;
  cut(command, i, '\0', pipelines);
  std::set<std::string> templates;
  const std::regex program("(^| |\\|)\\./[a-z]");
  for (std::string pipeline : pipelines) {
    pipeline = std::regex_replace(pipeline, std::regex("\\s+"), " ");
    pipeline = std::regex_replace(pipeline, std::regex("^ *(do |then |else |! )?| *$"), "");
    // A program named inside quotes is text, not a run.
    const std::string unquoted =
        std::regex_replace(pipeline, std::regex("'[^']*'|\"([^\"\\\\]|\\\\.)*\""), "''");
    if (!std::regex_search(unquoted, program)) continue;
    templates.insert(std::regex_replace(pipeline, std::regex("[0-9]+"), "#"));
  }
  return templates;
}

TEST(LabTemplates, AreThePipelinesOfTheProgramsWithTheirNumbersMasked) {
  using Set = std::set<std::string>;
  EXPECT_EQ(templatesOf("./parmatmul 400 1"), (Set{"./parmatmul # #"}));
  EXPECT_EQ(templatesOf("./parmatmul 400 1; ./parmatmul 400 4"), (Set{"./parmatmul # #"}));
  EXPECT_EQ(templatesOf("./twinproc | cat"), (Set{"./twinproc | cat"}));
  EXPECT_EQ(templatesOf("(ulimit -n 4; ./chantalk)"), (Set{"./chantalk"}));
  EXPECT_EQ(templatesOf("(sleep 2; echo late) | ./lineecho-changed"),
            (Set{"(…) | ./lineecho-changed"}));
  EXPECT_EQ(templatesOf("{ sleep 0.5; ./arglist $(seq 3); } | true"), (Set{"./arglist $(seq #)"}));
  EXPECT_EQ(
      templatesOf("./sortfeed-changed lines > /dev/null & sleep 1; ps -o state= --ppid $!; wait"),
      (Set{"./sortfeed-changed lines > /dev/null"}));
  EXPECT_EQ(templatesOf("./greeter >&- 2>&1 && echo 'a; ./x'"), (Set{"./greeter >&- #>&#"}));
  EXPECT_EQ(templatesOf("PATH=$PWD/spy:$PATH ./filesort; cat results"),
            (Set{"PATH=$PWD/spy:$PATH ./filesort"}));
  EXPECT_EQ(templatesOf("printf 'a\\nb' > x; cat x"), Set{});
}

// Where the learner has seen commands and their results: the tour's output (its three
// tours), the try column of a README's table, and the EXAMPLES of the manual pages.
std::set<std::string> tryColumns(const std::string& readme) {
  std::set<std::string> commands;
  std::istringstream in(readme);
  int column = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("|", 0) != 0) {
      column = -1;
      continue;
    }
    // The cells, split at the bars that \| does not escape.
    std::vector<std::string> cells{""};
    for (size_t i = 1; i < line.size(); i++) {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|')
        cells.back() += line[++i];
      else if (line[i] == '|')
        cells.emplace_back();
      else
        cells.back() += line[i];
    }
    for (std::string& cell : cells) cell = std::regex_replace(cell, std::regex("^ +| +$"), "");
    if (column < 0) {
      const auto found = std::find(cells.begin(), cells.end(), "try");
      if (found != cells.end()) column = static_cast<int>(found - cells.begin());
      continue;
    }
    if (static_cast<size_t>(column) < cells.size()) {
      const std::string cell = cells[static_cast<size_t>(column)];
      if (cell.size() > 2 && cell.front() == '`') commands.insert(cell.substr(1, cell.size() - 2));
    }
  }
  return commands;
}

std::set<std::string> manualExamples(const std::string& page) {
  std::set<std::string> commands;
  std::istringstream in(page);
  bool examples = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(".Sh ", 0) == 0) examples = line == ".Sh EXAMPLES";
    if (!examples) continue;
    if (line.rfind(".Dl ", 0) == 0) line = line.substr(4);
    if (line.rfind("$ ", 0) != 0) continue;
    line = std::regex_replace(line.substr(2), std::regex("\\\\e"), "\\");
    commands.insert(std::regex_replace(line, std::regex("\\\\-"), "-"));
  }
  return commands;
}

TEST_F(LabTest, AsksOfRunsThatTheTourAndTheTextsDoNotShow) {
  // What the learner has seen, and where.
  std::map<std::string, std::string> seenAt;
  auto saw = [&](const std::string& command, const std::string& where) {
    for (const std::string& t : templatesOf(command)) seenAt.emplace(t, where + ": " + command);
  };
  const std::array<const char*, 4> seeds{"1", "2", "3", "4"};
  std::vector<std::future<harness::Result>> sheets;
  for (const char* drawn : seeds)
    sheets.push_back(std::async(std::launch::async, [this, drawn] {
      return lab({"--sheet", "--seed", drawn});
    }));
  // Every step of the three tours, each in a tour of its own, eight side by side: the
  // steps that wait on twinproc's sleeps then cost their time once.
  harness::Launch listing = labLaunch({"--list"}, 60s);
  listing.path = std::string(HARNESS_SOURCE_DIR) + "/tour";
  listing.argv = {"tour", "--list"};
  const harness::Result steps = harness::run(listing);
  ASSERT_TRUE(steps.exited(0)) << steps.describe();
  std::vector<std::vector<std::string>> runs;  // the tour's arguments for each step
  std::istringstream stepLines(steps.out);
  for (std::string line; std::getline(stepLines, line);) {
    const std::string tour = line.substr(0, line.find('\t'));
    const std::string step = firstMatch(line, "^[^\t]*\t[^\t]*\t([^\t]*)\t");
    if (tour == "tour")
      runs.push_back({step});
    else
      runs.push_back({"--" + tour, step});
  }
  ASSERT_GT(runs.size(), 30u) << steps.out;
  // The steps that wait on sleeps first (twinproc's child sleeps ten seconds in each of its
  // steps, and most what-if steps wait on one), so that the test lasts about as long as
  // the longest of them.
  auto waits = [](const std::vector<std::string>& run) {
    return run.back() == "twinproc" ? 0 : run.front() == "--what-if" ? 1 : 2;
  };
  std::stable_sort(runs.begin(), runs.end(),
                   [&](const auto& a, const auto& b) { return waits(a) < waits(b); });
  std::vector<std::string> outputs(runs.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; w++)
    workers.emplace_back([&, w] {
      for (size_t i; (i = next++) < runs.size();) {
        harness::Launch launch = labLaunch({}, 100s);
        launch.path = std::string(HARNESS_SOURCE_DIR) + "/tour";
        launch.argv = {"tour"};
        launch.argv.insert(launch.argv.end(), runs[i].begin(), runs[i].end());
        launch.cwd = root() / ("tour" + std::to_string(w));
        fs::create_directories(launch.cwd);
        // Only what the tours show counts here, not how they end (under a sanitizer, the
        // failure tour's memory limits end some runs otherwise than its steps expect).
        const harness::Result r = harness::run(launch);
        EXPECT_FALSE(r.timedOut) << r.describe();
        outputs[i] = r.out;
      }
    });
  for (std::thread& worker : workers) worker.join();
  for (size_t i = 0; i < runs.size(); i++) {
    std::istringstream in(outputs[i]);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("$ ", 0) == 0)
        saw(line.substr(2), "the tour's output (" + runs[i].back() + ")");
  }
  const fs::path source = HARNESS_SOURCE_DIR;
  std::set<fs::path> readmes{source / "README.md"};
  for (const demo::ProgramEntry& entry : demo::programList) {
    readmes.insert(source / entry.folder / "README.md");
    for (const std::string& command :
         manualExamples(readFile(source / entry.folder / (std::string(entry.name) + ".1"))))
      saw(command, std::string(entry.name) + ".1's EXAMPLES");
  }
  for (const fs::path& readme : readmes)
    for (const std::string& command : tryColumns(readFile(readme)))
      saw(command, readme.lexically_relative(source).string() + "'s try column");
  ASSERT_GT(seenAt.size(), 40u) << "the tour and the texts show many commands";
  EXPECT_EQ(seenAt.count("./parmatmul # #"), 1u);

  // The lab's commands, for a few seeds (their sheets made while the tours ran).
  for (size_t s = 0; s < seeds.size(); s++) {
    const char* other = seeds[s];
    const harness::Result sheet = sheets[s].get();
    std::istringstream in(sheet.out);
    std::string name;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("## ", 0) == 0) name = line.substr(3, line.find(' ', 3) - 3);
      if (line.rfind("    $ ", 0) != 0) continue;
      for (const std::string& t : templatesOf(line.substr(6))) {
        const auto found = seenAt.find(t);
        EXPECT_TRUE(found == seenAt.end()) << name << " (seed " << other << ") asks of "
                                           << line.substr(6) << ", as in " << found->second;
      }
    }
  }
}

// ---- The lab from a build that the README's own steps made -------------------------------

// A copy of the source tree (the files git tracks, or everything but the builds and
// .git), built as the README builds it: ./tour, which runs cmake --workflow --preset
// default into build/. Nothing of the test build is in it: no test program, no test tool.
class LabReadmeBuild : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    harness::Launch launch;
    launch.path = "/bin/bash";
    launch.argv = {"bash", "-c", R"(set -u
mkdir src || exit 99
if git -C "$0" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  git -C "$0" ls-files -z | tar -C "$0" --null -T - -cf - | tar -xf - -C src || exit 99
else
  tar -C "$0" --anchored --exclude=./.git --exclude=./build --exclude='./build-*' -cf - . |
    tar -xf - -C src || exit 99
fi
cd src && ./tour greeter
)",
                   HARNESS_SOURCE_DIR};
    launch.cwd = root();
    fs::create_directories(root() / "tmp");
    launch.env = {{"TMPDIR", (root() / "tmp").string()}, {"CMAKE_BUILD_PARALLEL_LEVEL", "2"}};
    launch.timeout = 240s;
    built = harness::run(launch);
  }
  // The lab of the copy, as a learner starts it there: no TOUR_BIN.
  harness::Result labThere(const std::vector<std::string>& args) const {
    harness::Launch launch = labLaunch(args, 120s);
    launch.path = (root() / "src" / "lab").string();
    launch.env["TOUR_BIN"] = "";
    return harness::run(launch);
  }
  harness::Result built;
};

// Every exercise that needs more than the programs (a stand-in command, a copy built with
// ThreadSanitizer, a checker compiled from the copy) gets its key right there.
TEST_F(LabReadmeBuild, EveryExerciseGetsItsKeyRight) {
  ASSERT_TRUE(built.exited(0)) << built.describe() << built.out;
  EXPECT_FALSE(fs::exists(root() / "src/build/tests/tools/fakecmd"))
      << "the README's build makes no test tool";
  seed = "1";
  // The exercises side by side, each its three runs in turn.
  std::vector<std::future<void>> checked;
  for (const char* name :
       {"filesort-unclosed", "notepass-no-join", "parmatmul-step", "sortfeed-child-exit"})
    checked.push_back(std::async(std::launch::async, [this, name] {
      const auto row = std::find_if(exercises.begin(), exercises.end(),
                                    [&](const Exercise& e) { return std::string(e.name) == name; });
      ASSERT_NE(row, exercises.end());
      const harness::Result run = labThere({name, "--answer", "?"});
      const std::string answer = row->answer(shown(run.out));
      ASSERT_FALSE(answer.empty()) << name << ":\n" << run.out << run.err;
      const harness::Result reveal = labThere({name, "--reveal"});
      EXPECT_TRUE(reveal.exited(0)) << reveal.describe();
      EXPECT_EQ(reveal.out.substr(0, reveal.out.find('\n')), answer) << name << "'s key";
      const harness::Result right = labThere({name, "--answer", answer});
      EXPECT_TRUE(right.exited(0)) << right.describe() << right.out;
      EXPECT_THAT(right.out, HasSubstr("\nRight: " + answer + ".\n"));
    }));
  for (std::future<void>& done : checked) done.get();
}

}  // namespace
