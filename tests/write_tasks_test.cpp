// Every write task can be done from its text: lab.d/tasks/NAME.txt gives, in C notation,
// every string that NAME's rows compare and every name that they compile against. The
// labels of the failure reports, the usage lines and parmatmul's names are read from the
// rows themselves; the formats that the rows build their expected lines from are listed
// here, each with the rows that use it.
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "channel.h"
#include "harness.h"
#include "programs_list.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string source(const std::string& relative) {
  return slurp(fs::path(HARNESS_SOURCE_DIR) / relative);
}

// A text in C notation, as the task texts and the test sources write it.
std::string cNotation(std::string_view text) {
  std::string written = "\"";
  for (char c : text) {
    if (c == '\n')
      written += "\\n";
    else if (c == '"' || c == '\\')
      written += std::string("\\") + c;
    else
      written += c;
  }
  return written + "\"";
}

struct Task {
  const char* program;
  std::vector<std::string> rowSources;  // the test files whose rows judge the program
  std::vector<std::string> formats;     // in C notation, as the rows build their lines
};
void PrintTo(const Task& row, std::ostream* os) { *os << row.program; }

const std::vector<std::string> channelTexts = {cNotation(childFirst),
                                               cNotation(childSecond),
                                               cNotation(parentFirst),
                                               cNotation(parentSecond),
                                               cNotation(parentReport),
                                               cNotation(childReport),
                                               "\"pause\""};

const std::vector<Task> tasks = {
    {"greeter", {"basics/tests/greeter_test.cpp"}, {R"("hello world \n")"}},
    {"lineecho", {"basics/tests/lineecho_test.cpp"}, {R"("you wrote : %s\n")", R"("exit \n")"}},
    {"arglist", {"basics/tests/args_test.cpp"}, {R"("argv[%d]=%s\n")"}},
    {"argmean", {"basics/tests/args_test.cpp"}, {R"("argv[%d]=%s\n")", R"("avg=%f\n")"}},
    {"rawwrite", {"files/tests/rawwrite_test.cpp"}, {R"("hello world\n")"}},
    {"streamwrite",
     {"files/tests/streamwrite_test.cpp"},
     {R"("hello world\n")", R"("sum = %d\n")", R"("I write on the standart output \n")"}},
    // twinproc_test.cpp: parse(), expectedOutput(), exitReport() and signalReport().
    {"twinproc",
     {"processes/tests/twinproc_test.cpp"},
     {R"("before fork, pid=%d, ppid=%d, value=%d (%p)\n")",
      R"("after fork in the child, child=%d, pid=%d, ppid=%d, value=%d (%p)\n")",
      R"("after fork in the parent, child=%d, pid=%d, ppid=%d, value=%d (%p)\n")",
      R"(" Child ended normaly .\n Return code : %d.\n")",
      R"(" Child didn't end normaly.\n killed by signal : %d.\n")"}},
    {"filesort",
     {"processes/tests/filesort_test.cpp"},
     {R"("animals")", R"("results")", "0660", R"("sort")"}},
    // unpackrun_test.cpp: the rows of what unzip receives.
    {"unpackrun",
     {"processes/tests/unpackrun_test.cpp"},
     {R"("unzip")", "x[[]1].zip", "d[1]/*?/x[[]1].zip"}},
    // chantalk_test.cpp and channel_routines_test.cpp, through channel.h and reports.h.
    {"chantalk",
     {"channels/tests/chantalk_test.cpp", "channels/tests/channel_routines_test.cpp"},
     channelTexts},
    {"pairtalk",
     {"channels/tests/chantalk_test.cpp", "channels/tests/channel_routines_test.cpp"},
     channelTexts},
    {"sortfeed", {"channels/tests/sortfeed_test.cpp"}, {cNotation(parentReport), R"("sort")"}},
    // notepass_test.cpp: workerLine and mainLine.
    {"notepass",
     {"threads/tests/notepass_test.cpp"},
     {R"("thread reading msg: %s\n")", R"("main thread reading msg: %s\n")",
      R"("main thread writing to msg")", R"("thread writing to msg")"}},
    // parmatmul_test.cpp: durationIn() and the usage rows.
    {"parmatmul",
     {"threads/tests/parmatmul_test.cpp"},
     {R"("duration: %g s\n")", R"("usage: %s size nb_threads\n")",
      R"("%s: size must lie between -46340 and 46340\n")"}},
};

// The labels of the failure reports that the rows expect, perrorLine("LABEL", ...), and
// their usage lines, as the sources write them.
std::set<std::string> labelsAndUsages(const std::vector<std::string>& files) {
  static const std::regex label(R"(perrorLine\(("[^"]*"))"), usage(R"("usage : [^"]*")");
  std::set<std::string> found;
  for (const std::string& file : files) {
    const std::string text = source(file);
    for (const std::regex* pattern : {&label, &usage})
      for (std::sregex_iterator it(text.begin(), text.end(), *pattern), end; it != end; ++it)
        found.insert(it->size() > 1 && (*it)[1].matched ? (*it)[1].str() : (*it)[0].str());
  }
  return found;
}

class WriteTask : public ::testing::TestWithParam<Task> {};

TEST_P(WriteTask, TextGivesEveryStringItsRowsCompare) {
  const Task& task = GetParam();
  const fs::path file =
      fs::path(HARNESS_SOURCE_DIR) / "lab.d/tasks" / (std::string(task.program) + ".txt");
  ASSERT_TRUE(fs::exists(file)) << file;
  const std::string text = slurp(file);
  std::vector<std::string> wanted = task.formats;
  for (const std::string& found : labelsAndUsages(task.rowSources)) wanted.push_back(found);
  // A row whose label or usage line this test reads: the usage line of the program itself.
  for (const std::string& one : wanted) {
    if (one.starts_with("\"usage : ./") &&
        one.find(std::string("./") + task.program + " ") == std::string::npos)
      continue;
    EXPECT_NE(text.find(one), std::string::npos) << file.filename().string() << " lacks " << one;
  }
}

// Every program of the list has a task, and every task one of the list's programs.
TEST(WriteTasks, OneForEachProgram) {
  std::set<std::string> listed, tabled;
  for (const demo::ProgramEntry& entry : demo::programList) listed.emplace(entry.name);
  for (const Task& task : tasks) tabled.emplace(task.program);
  EXPECT_EQ(tabled, listed);
}

INSTANTIATE_TEST_SUITE_P(Lab, WriteTask, ::testing::ValuesIn(tasks),
                         [](const ::testing::TestParamInfo<Task>& row) {
                           return std::string(row.param.program);
                         });

// parmatmul's rows compile against the program's source: each name they use of it, the
// record's fields among them, is in the task's text.
TEST(WriteTasks, ParmatmulTextNamesWhatTheRowsCompileAgainst) {
  const std::string rows = source("threads/tests/parmatmul_task_test.cpp");
  std::set<std::string> names = {"ThreadInfo", "_ThreadInfo", "task2"};
  static const std::regex field(R"(info\.([A-Za-z_][A-Za-z0-9_]*))");
  for (std::sregex_iterator it(rows.begin(), rows.end(), field), end; it != end; ++it)
    names.insert((*it)[1]);
  ASSERT_GE(names.size(), 10u) << "the record's seven fields, the record and the worker";
  const std::string text = slurp(fs::path(HARNESS_SOURCE_DIR) / "lab.d/tasks/parmatmul.txt");
  for (const std::string& name : names) {
    static const std::regex word("[A-Za-z0-9_]");
    bool found = false;
    for (size_t at = text.find(name); at != std::string::npos && !found;
         at = text.find(name, at + 1)) {
      const bool before = at > 0 && std::regex_match(std::string(1, text[at - 1]), word);
      const bool after = at + name.size() < text.size() &&
                         std::regex_match(std::string(1, text[at + name.size()]), word);
      found = !before && !after;
    }
    EXPECT_TRUE(found) << "parmatmul.txt does not name " << name;
  }
}

}  // namespace
