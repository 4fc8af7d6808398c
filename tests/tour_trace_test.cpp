// The tour's system-call view (./tour --strace STEP): each step's calls come in the order
// they happened, with each descriptor named by what it refers to, and they include the
// calls the step's notices talk about. The dynamic loader's calls and the scratch
// directory's path stay out.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "tour_run.h"

namespace {

namespace fs = std::filesystem;

// The lines a step's section must hold, each a regular expression for one whole line,
// found in this order: each after the line the one before it matched. In a pattern {X}
// (a capital letter) stands for a word that the first line it appears in binds (a pid, a
// pipe's inode, what a descriptor refers to); later patterns must show the same word.
// The patterns group with (?:...), since {X} takes the capturing groups.
//
// A line that comes after another is an ordering check where the line is the only one of
// its kind in the run: the child's write of the first message, then the parent's read that
// returns it, is a read that completes after the write began. A call that waits is either
// one line or two halves (read(... <unfinished ...> and <... read resumed>...); the
// patterns for its return accept both.
struct TraceCase {
  const char* step;
  std::vector<std::string> lines;
};

const std::vector<TraceCase> steps = {
    {"rawwrite",
     {R"re(^    {P} openat\(AT_FDCWD, "notes\.txt", O_RDWR\) = 3<notes\.txt>$)re",
      R"re(^    {P} write\(3<notes\.txt>, "hello world\\n", 12\) = 12$)re",
      R"re(^    {P} close\(3<notes\.txt>\) = 0$)re",
      // perror's copy of descriptor 2 is what its close(3) closes.
      R"re(^    {Q} openat\(AT_FDCWD, "missing\.txt", O_RDWR\) = -1 ENOENT )re",
      R"re(^    {Q} dup\(2<{D}>\) = 3<{D}>$)re", R"re(^    {Q} fcntl\(3<{D}>, F_GETFL\) = )re",
      R"re(^    {Q} close\(3<{D}>\) = 0$)re"}},
    {"twinproc",
     {R"re(^\$ \./twinproc > twin\.out &)re", R"re(^    {P} clone\(.*\) = {C}$)re",
      R"re(^    {S} kill\({C}, SIGTERM\) = 0   \(the shell\)$)re",
      R"re(^    {C} --- SIGTERM \{si_signo=SIGTERM, si_code=SI_USER, si_pid={S}, )re",
      R"re(^    {C} \+\+\+ killed by SIGTERM \+\+\+$)re",
      R"re(^    {P} (?:wait4\({C}, |<\.\.\. wait4 resumed>)\[\{WIFSIGNALED\(s\) && WTERMSIG\(s\) == SIGTERM\}\], 0, NULL\) = {C}$)re"}},
    {"filesort",
     {R"re(^    {P} execve\("\./filesort", \["\./filesort"\], .*\) = 0$)re",
      R"re(^    {P} openat\(AT_FDCWD, "animals", O_RDONLY\) = 3<animals>$)re",
      R"re(^    {P} openat\(AT_FDCWD, "results", O_WRONLY\|O_CREAT\|O_TRUNC, 0660\) = 4<results>$)re",
      R"re(^    {P} dup2\(3<animals>, 0<[^>]+>\) = 0<animals>$)re",
      R"re(^    {P} dup2\(4<results>, 1<[^>]+>\) = 1<results>$)re",
      R"re(^    {P} close\(3<animals>\) = 0$)re",
      R"re(^    {P} execve\("(?:/usr)?/bin/sort", \["sort"\], .*\) = 0$)re",
      R"re(^    {P} close\(1<results>\) = 0$)re"}},
    {"unpackrun",
     {R"re(^    {P} execve\("\./unpackrun", \["\./unpackrun", "sample\.zip"\], .*\) = 0$)re",
      R"re(^    {P} execve\("(?:/usr)?/bin/unzip", \["unzip", "sample\.zip"\], .*\) = 0$)re"}},
    {"chantalk",
     // With pause each message is a chunk of its own.
     {R"re(^\$ \./chantalk pause \| cat$)re",
      R"re(^    {P} pipe2\(\[3<pipe:\[{A}\]>, 4<pipe:\[{A}\]>\], 0\) = 0$)re",
      R"re(^    {P} pipe2\(\[5<pipe:\[{B}\]>, 6<pipe:\[{B}\]>\], 0\) = 0$)re",
      R"re(^    {P} clone\(.*\) = {C}$)re",
      R"re(^    {C} write\(4<pipe:\[{A}\]>, "first message from child to parent\\n", 35[) ])re",
      R"re(^    {P} (?:read\(3<pipe:\[{A}\]>, |<\.\.\. read resumed>)"first message from child to parent\\n", 255\) = 35$)re",
      R"re(^    {C} (?:read\(5<pipe:\[{B}\]>, |<\.\.\. read resumed>)"", 255\) = 0$)re",
      R"re(^    {P} (?:wait4\({C}, |<\.\.\. wait4 resumed>)\[\{WIFEXITED\(s\) && WEXITSTATUS\(s\) == 0\}\], 0, NULL\) = {C}$)re"}},
    {"pairtalk",
     {R"re(^    {P} socketpair\(AF_UNIX, SOCK_STREAM, 0, \[3<socket:\[{A}\]>, 4<socket:\[{B}\]>\]\) = 0$)re",
      R"re(^    {P} clone\(.*\) = {C}$)re", R"re(^    {P} close\(3<socket:\[{A}\]>\) = 0$)re",
      R"re(^    {C} shutdown\(3<socket:\[{A}\]>, SHUT_WR\) = 0$)re",
      R"re(^    {P} (?:read\(4<socket:\[{B}\]>, |<\.\.\. read resumed>)"", 255\) = 0$)re"}},
    {"sortfeed",
     {R"re(^    {P} pipe2\(\[3<pipe:\[{A}\]>, 4<pipe:\[{A}\]>\], 0\) = 0$)re",
      R"re(^    {P} clone\(.*\) = {C}$)re",
      R"re(^    {C} dup2\(5<lines>, 0<[^>]+>\) = 0<lines>$)re",
      R"re(^    {C} dup2\(4<pipe:\[{A}\]>, 1<[^>]+>\) = 1<pipe:\[{A}\]>$)re",
      R"re(^    {C} execve\("(?:/usr)?/bin/sort", \["sort"\], .*\) = 0$)re",
      R"re(^    {C} write\(1<pipe:\[{A}\]>, "line 1: the pipe brings what sort wrote\\nline 2: "\.\.\., 280[) ])re",
      R"re(^    {P} (?:read\(3<pipe:\[{A}\]>, |<\.\.\. read resumed>)"line 1: the pipe brings what sort wrote\\nline 2: "\.\.\., 255\) = 255$)re",
      R"re(^    {P} (?:read\(3<pipe:\[{A}\]>, |<\.\.\. read resumed>)"e brings what sort wrote\\n", 255\) = 25$)re",
      R"re(^    {P} (?:read\(3<pipe:\[{A}\]>, |<\.\.\. read resumed>)"", 255\) = 0$)re",
      R"re(^    {P} (?:wait4\({C}, |<\.\.\. wait4 resumed>)\[\{WIFEXITED\(s\) && WEXITSTATUS\(s\) == 0\}\], 0, NULL\) = {C}$)re"}},
};

void PrintTo(const TraceCase& row, std::ostream* os) { *os << row.step; }

std::string escaped(const std::string& word) {
  static const std::regex special(R"re([\\^$.|?*+()\[\]{}])re");
  return std::regex_replace(word, special, R"re(\$&)re");
}

// What of `patterns` the section lacks, in the order described above; "" when it holds all.
std::string lacking(const std::string& section, const std::vector<std::string>& patterns) {
  std::vector<std::string> lines;
  std::istringstream in(section);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::map<char, std::string> bound;
  size_t next = 0;
  for (const std::string& pattern : patterns) {
    std::string expression;
    std::vector<char> binds;  // the words this pattern binds, by capturing group
    for (size_t i = 0; i < pattern.size(); i++) {
      if (pattern[i] != '{' || i + 2 >= pattern.size() ||
          !std::isupper(static_cast<unsigned char>(pattern[i + 1])) || pattern[i + 2] != '}') {
        expression += pattern[i];
        continue;
      }
      const char name = pattern[i + 1];
      i += 2;
      const auto earlier = std::find(binds.begin(), binds.end(), name);
      if (bound.count(name)) {
        expression += escaped(bound[name]);
      } else if (earlier != binds.end()) {
        expression += '\\';
        expression += std::to_string(earlier - binds.begin() + 1);
      } else {
        binds.push_back(name);
        expression += "([^ ,>]+)";
      }
    }
    const std::regex wanted(expression);
    std::smatch match;
    while (next < lines.size() && !std::regex_search(lines[next], match, wanted)) next++;
    if (next == lines.size()) return "no line matching " + pattern + " after the lines before it";
    for (size_t k = 0; k < binds.size(); k++) bound[binds[k]] = match[k + 1];
    next++;
  }
  return "";
}

class TourTrace : public tour::Test, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(TourTrace, ShowsTheCallsInTheOrderTheyHappened) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  const TraceCase& row = GetParam();
  // The scratch directory's path holds a blank, a backslash and a letter outside ASCII,
  // which strace writes escaped; it is cut from every path shown.
  const fs::path tmpdir = root() / "tmp with a blank, \\ and \u00e9";
  fs::create_directories(tmpdir);
  // LeakSanitizer cannot work under strace.
  harness::Result r = tour::run(work(), {"--strace", row.step}, tmpdir.string(), HARNESS_BIN_DIR,
                                harness::withoutLeakCheck());
  ASSERT_TRUE(r.exited(0)) << r.out;
  std::map<std::string, std::string> found = tour::sections(r.out);
  ASSERT_EQ(found.count(row.step), 1u) << r.out;
  const std::string& section = found[row.step];
  EXPECT_EQ(lacking(section, row.lines), "") << "in\n" << section;
  static const std::regex loader(R"re(ld\.so|\.so(?:\.[0-9]+)*[">])re");
  EXPECT_FALSE(std::regex_search(section, loader)) << "the loader's calls are left out of\n"
                                                   << section;
  static const std::regex scratch(R"re(/tour\.[A-Za-z0-9]{6})re");
  EXPECT_FALSE(std::regex_search(section, scratch))
      << "the paths are relative to the scratch directory in\n"
      << section;
  EXPECT_TRUE(fs::is_empty(tmpdir)) << "the scratch directory is removed";
}

INSTANTIATE_TEST_SUITE_P(Steps, TourTrace, ::testing::ValuesIn(steps),
                         [](const ::testing::TestParamInfo<TraceCase>& param) {
                           return std::string(param.param.step);
                         });

// Each row is a step of the tour (not every step has calls worth a row).
TEST(TourTraceList, HasRowsOnlyForTheTourSteps) {
  const std::map<std::string, std::string> listed = tour::listed("tour");
  for (const TraceCase& row : steps) EXPECT_EQ(listed.count(row.step), 1u) << row.step;
}

}  // namespace
