// The tour's system-call view (./tour --strace STEP): each step's calls come in the order
// they happened, with each descriptor named by what it refers to, and they include the
// calls the step's notices talk about. The dynamic loader's calls and the scratch
// directory's path stay out. Each call names the line of code that made it, a line of
// that very file that makes the call, but in a run whose command runs pgrep, which is
// traced without stack traces and says so; after each call that changes a descriptor table
// comes the table.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "programs_list.h"
#include "tour_run.h"

namespace {

namespace fs = std::filesystem;

// The lines a step's section must hold, each a regular expression for one whole line,
// found in this order: each after the line the one before it matched. In a pattern {X}
// (a capital letter) stands for a word that the first line it appears in binds (a pid, a
// pipe's inode, what a descriptor refers to); later patterns must show the same word.
// The patterns group with (?:...), since {X} takes the capturing groups. These are the
// harness's holes, read in a regular expression with a hole's plain kind a word.
//
// A line that comes after another is an ordering check where the line is the only one of
// its kind in the run: the child's write of the first message, then the parent's read that
// returns it, is a read that completes after the write began. A call that waits is either
// one line or two halves (read(... <unfinished ...> and <... read resumed>...); the
// patterns for its return accept both.
struct TraceCase {
  const char* step;
  std::vector<std::string> lines;
  void (*more)(const std::string& section) = nullptr;  // the step's own checks
};

// One call of the view with what follows it: the line of code it came from and the table.
struct Event {
  std::string pid{}, call{}, text{};
  std::string function{};  // the library function named, "" if none
  std::string file{};      // the source file named, "" if no line is named
  int line = 0;
  std::string code{};
  std::string fds{};  // the table line's descriptors ("0 /dev/null r, 1 ..."), "" if none
  std::string fdsPid{};
};

// The calls of each command's view in a step's section, in order.
std::vector<std::vector<Event>> views(const std::string& section) {
  static const std::regex callRe(R"re(^    ([0-9]+) (?:<\.\.\. )?([a-z0-9_]+)[( ])re");
  static const std::regex siteRe(
      R"re(^        from (?:([A-Za-z0-9_]+)(?: \(this printf, which the compiler made a puts\))?,? )?([^ :]+\.(?:cpp|h)):([0-9]+): (.*)$)re");
  static const std::regex signalRe(R"re(^    ([0-9]+) (?:---|\+\+\+) )re");
  static const std::regex fdsRe(R"re(^    fds ([0-9]+): (.*)$)re");
  std::vector<std::vector<Event>> found;
  std::istringstream in(section);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.rfind("$ ", 0) == 0) {
      found.emplace_back();
    } else if (found.empty()) {
      continue;
    } else if (std::regex_search(line, m, callRe)) {
      found.back().push_back({.pid = m[1], .call = m[2], .text = line});
    } else if (std::regex_search(line, m, signalRe)) {
      found.back().push_back({.pid = m[1], .call = "", .text = line});  // where it arrived
    } else if (!found.back().empty() && std::regex_match(line, m, siteRe)) {
      Event& e = found.back().back();
      e.function = m[1], e.file = m[2], e.line = std::stoi(m[3]), e.code = m[4];
    } else if (!found.back().empty() && std::regex_match(line, m, fdsRe)) {
      found.back().back().fdsPid = m[1];
      found.back().back().fds = m[2];
    }
  }
  return found;
}

std::vector<std::string> sourceLines(const std::string& file) {
  std::ifstream in(std::string(HARNESS_SOURCE_DIR) + "/" + file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t"), last = text.find_last_not_of(" \t");
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// The functions of the programs' code that make each call: the library functions (a
// stream's flush writes, fork clones, execvp executes) and the channel routine whose last
// statement is its write: a routine's last call returns straight to its caller (a tail
// call), so its frame is gone from the stack and the line that called the routine is named.
const std::map<std::string, std::vector<std::string>> makers = {
    {"write", {"write", "printf", "fflush", "fclose", "perror", "sendMessages"}},
    {"read", {"read", "fgets", "drainChannel"}},
    {"openat", {"open", "fopen"}},
    {"clone", {"fork"}},
    {"clone3", {"pthread_create"}},
    {"execve", {"execvp"}},
    {"close", {"close", "fclose", "perror"}},
    {"dup", {"perror"}},
    {"fcntl", {"perror"}},
    {"dup2", {"dup2"}},
    {"pipe2", {"pipe"}},
    {"socketpair", {"socketpair"}},
    {"shutdown", {"shutdown"}},
    {"wait4", {"waitpid"}},
};

// Every line of code the view names is that line of that file, and it makes the call.
void expectTrueSites(const std::string& section) {
  for (const std::vector<Event>& view : views(section))
    for (const Event& e : view) {
      if (e.file.empty()) continue;
      SCOPED_TRACE(e.text);
      const std::vector<std::string> lines = sourceLines(e.file);
      ASSERT_GE(e.line, 1);
      ASSERT_LE(e.line, static_cast<int>(lines.size())) << e.file;
      EXPECT_EQ(trimmed(lines[static_cast<size_t>(e.line - 1)]), e.code) << e.file << ":" << e.line;
      if (e.call.empty()) continue;  // a signal names the line the process was at
      std::vector<std::string> wanted;
      if (e.function == "puts")
        wanted = {"printf"};  // what the compiler made a puts
      else if (!e.function.empty() && e.function != e.call)
        wanted = {e.function};
      else if (makers.contains(e.call))
        wanted = makers.at(e.call);
      else
        wanted = {e.call};
      EXPECT_TRUE(std::any_of(
          wanted.begin(), wanted.end(),
          [&](const std::string& f) { return e.code.find(f + "(") != std::string::npos; }))
          << "the line makes none of the calls of " << ::testing::PrintToString(wanted);
    }
}

// Into a pipe or a file greeter's one write comes from the flush its check at exit makes.
void greeterFlushes(const std::string& section) {
  int writes = 0;
  for (const std::vector<Event>& view : views(section))
    for (const Event& e : view)
      if (e.call == "write" && e.text.find(" write(1<") != std::string::npos) {
        writes++;
        EXPECT_EQ(e.function, "fflush") << e.text;
        EXPECT_NE(e.code.find("fflush(stdout)"), std::string::npos) << e.text;
      }
  EXPECT_EQ(writes, 3) << "into a pipe, into od's pipe and onto /dev/full\n" << section;
}

// The descriptors of a table line, by number.
std::map<int, std::string> tableOf(const std::string& fds) {
  std::map<int, std::string> table;
  if (fds == "none") return table;
  std::istringstream in(fds);
  for (std::string entry; std::getline(in, entry, ',');) {
    entry = trimmed(entry);
    const size_t blank = entry.find(' ');
    table[std::stoi(entry.substr(0, blank))] = entry.substr(blank + 1);
  }
  return table;
}

// chantalk: each close is named by its own line (each one appears twice in the source,
// the child's first), and the child's table starts with every end the parent holds and
// loses one at each of its closes.
void chantalkClosesAndTables(const std::string& section) {
  const std::vector<std::string> source = sourceLines("channels/chantalk.cpp");
  // What closes each descriptor: pipe() gives the first pipe 3 and 4, the second 5 and 6.
  const std::map<std::string, std::string> closing = {{"3", "close(childToParent[0]);"},
                                                      {"4", "close(childToParent[1]);"},
                                                      {"5", "close(parentToChild[0]);"},
                                                      {"6", "close(parentToChild[1]);"}};
  std::map<std::string, std::vector<int>> at;  // the lines of each close, in order
  for (size_t i = 0; i < source.size(); i++)
    for (const auto& [fd, text] : closing)
      if (trimmed(source[i]).starts_with(text)) at[fd].push_back(static_cast<int>(i + 1));
  for (const auto& [fd, lines] : at) ASSERT_EQ(lines.size(), 2u) << closing.at(fd);

  const std::vector<std::vector<Event>> found = views(section);
  ASSERT_EQ(found.size(), 3u) << "without pause, with pause, and into a pipe\n" << section;
  for (const std::vector<Event>& view : found) {
    std::string parent, child;
    std::map<int, std::string> before, table;
    int closes = 0;
    for (const Event& e : view) {
      static const std::regex cloneRe(R"re(^    [0-9]+ clone\(.* = ([0-9]+)$)re");
      std::smatch m;
      if (std::regex_match(e.text, m, cloneRe)) {
        parent = e.pid, child = m[1];
        ASSERT_EQ(e.fdsPid, child) << "after the fork comes the child's table";
        table = tableOf(e.fds);
        EXPECT_EQ(table, before) << "the child holds every descriptor its parent holds";
        static const std::regex end(R"re(^pipe:\[[0-9]+\] [rw]$)re");
        for (int fd = 3; fd <= 6; fd++)
          EXPECT_TRUE(table.contains(fd) && std::regex_match(table[fd], end)) << e.fds;
        EXPECT_EQ(table[3].substr(0, table[3].size() - 2), table[4].substr(0, table[4].size() - 2));
        continue;
      }
      if (child.empty()) {
        if (!e.fds.empty()) before = tableOf(e.fds);
        continue;
      }
      if (e.call != "close") continue;
      static const std::regex closeRe(R"re(^    [0-9]+ close\(([0-9]+)<)re");
      ASSERT_TRUE(std::regex_search(e.text, m, closeRe)) << e.text;
      const std::string fd = m[1];
      ASSERT_TRUE(at.contains(fd)) << e.text;
      EXPECT_EQ(e.file, "channels/chantalk.cpp") << e.text;
      EXPECT_EQ(e.line, at[fd][e.pid == child ? 0 : 1]) << e.text << "\n" << e.code;
      if (e.pid != child) continue;
      table.erase(std::stoi(fd));
      EXPECT_EQ(tableOf(e.fds), table) << "after " << e.text;
      if (++closes == 2) {
        std::set<int> kept;
        for (const auto& [n, object] : table)
          if (n > 2) kept.insert(n);
        EXPECT_EQ(kept, (std::set<int>{4, 5})) << "the child keeps the ends it uses";
      }
    }
    EXPECT_EQ(closes, 4) << "the child closes four ends";
  }
}

// twinproc: the command that finds the child with pgrep runs without stack traces, and
// says so; the two before it name the line of each call.
void twinprocStacksOnlyWithoutPgrep(const std::string& section) {
  const std::vector<std::vector<Event>> found = views(section);
  ASSERT_EQ(found.size(), 4u) << "on a terminal, into a pipe, killed, and cat\n" << section;
  for (size_t i : {0u, 1u}) {
    ASSERT_FALSE(found[i].empty()) << section;
    EXPECT_EQ(found[i][0].call, "clone") << section;
    EXPECT_EQ(found[i][0].function, "fork") << section;
  }
  ASSERT_FALSE(found[2].empty()) << section;
  const size_t killed = section.find("$ ./twinproc > twin.out &");
  ASSERT_NE(killed, std::string::npos) << section;
  const std::string run = section.substr(killed, section.find("\n$ ", killed) - killed);
  EXPECT_EQ(run.find("\n        from "), std::string::npos) << "no line of code in\n" << run;
}

const std::vector<TraceCase> steps = {
    // Under --strace too the terminal run gets a terminal: there the exit line is written
    // before the report, into a pipe after it.
    {"buffering",
     {R"re(^\$ \./lineecho < \.$)re", R"re(^    {P} write\(1<{T}>, "exit \\n", 6\) = 6$)re",
      R"re(^    {P} write\([0-9]+<{T}>, "read error: Is a directory\\n", 27\) = 27$)re",
      R"re(^\$ \./lineecho < \. \| cat$)re",
      R"re(^    {Q} write\(2<pipe:\[[0-9]+\]>, "read error: Is a directory\\n", 27\) = 27$)re",
      R"re(^    {Q} write\(1<pipe:\[[0-9]+\]>, "exit \\n", 6\) = 6$)re"}},
    {"greeter", {R"re(^    {P} write\(1<[^>]+>, "hello world \\n", 13\) = 13$)re"}, greeterFlushes},
    {"rawwrite",
     {R"re(^    {P} openat\(AT_FDCWD, "notes\.txt", O_RDWR\) = 3<notes\.txt>$)re",
      R"re(^    {P} write\(3<notes\.txt>, "hello world\\n", 12\) = 12$)re",
      R"re(^    {P} close\(3<notes\.txt>\) = 0$)re",
      // perror's copy of descriptor 2 is what its close(3) closes.
      R"re(^    {Q} openat\(AT_FDCWD, "missing\.txt", O_RDWR\) = -1 ENOENT )re",
      R"re(^    {Q} dup\(2<{D}>\) = 3<{D}>$)re", R"re(^    {Q} fcntl\(3<{D}>, F_GETFL\) = )re",
      R"re(^    {Q} close\(3<{D}>\) = 0$)re"}},
    {"twinproc",
     {R"re(^\$ \./twinproc > twin\.out &)re",
      R"re(^notice: this command's pgrep opens several files of every process in /proc; a stack trace$)re",
      R"re(^    {P} clone\(.*\) = {C}$)re",
      R"re(^    {S} kill\({C}, SIGTERM\) = 0   \(the shell\)$)re",
      R"re(^    {C} --- SIGTERM \{si_signo=SIGTERM, si_code=SI_USER, si_pid={S}, )re",
      R"re(^    {C} \+\+\+ killed by SIGTERM \+\+\+$)re",
      R"re(^    {P} (?:wait4\({C}, |<\.\.\. wait4 resumed>)\[\{WIFSIGNALED\(s\) && WTERMSIG\(s\) == SIGTERM\}\], 0, NULL\) = {C}$)re"},
     twinprocStacksOnlyWithoutPgrep},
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
      R"re(^    {P} (?:wait4\({C}, |<\.\.\. wait4 resumed>)\[\{WIFEXITED\(s\) && WEXITSTATUS\(s\) == 0\}\], 0, NULL\) = {C}$)re"},
     chantalkClosesAndTables},
    {"pairtalk",
     {R"re(^    {P} socketpair\(AF_UNIX, SOCK_STREAM, 0, \[3<socket:\[{A}\]>, 4<socket:\[{B}\]>\]\) = 0$)re",
      R"re(^    {P} clone\(.*\) = {C}$)re", R"re(^    {P} close\(3<socket:\[{A}\]>\) = 0$)re",
      R"re(^    {C} shutdown\(3<socket:\[{A}\]>, SHUT_WR\) = 0$)re",
      R"re(^    {P} (?:read\(4<socket:\[{B}\]>, |<\.\.\. read resumed>)"", 255\) = 0$)re"}},
    {"sortfeed",
     {R"re(^    {P} pipe2\(\[3<pipe:\[{A}\]>, 4<pipe:\[{A}\]>\], 0\) = 0$)re",
      R"re(^    {P} clone\(.*\) = {C}$)re",
      R"re(^    {C} openat\(AT_FDCWD, "lines", O_RDONLY\) = 5<lines>$)re",
      R"re(^    fds {C}: .*, 3 pipe:\[{A}\] r, 4 pipe:\[{A}\] w, 5 lines r$)re",
      R"re(^    {C} dup2\(5<lines>, 0<[^>]+>\) = 0<lines>$)re",
      R"re(^    {C} dup2\(4<pipe:\[{A}\]>, 1<[^>]+>\) = 1<pipe:\[{A}\]>$)re",
      // sort starts with the file on 0, the pipe's write end on 1 and nothing else but 2.
      R"re(^    fds {C}: 0 lines r, 1 pipe:\[{A}\] w, 2 [^,]+$)re",
      R"re(^    {C} execve\("(?:/usr)?/bin/sort", \["sort"\], .*\) = 0$)re",
      R"re(^    {C} write\(1<pipe:\[{A}\]>, "line 1: the pipe brings what sort wrote\\nline 2: "\.\.\., 280[) ])re",
      R"re(^    {P} (?:read\(3<pipe:\[{A}\]>, |<\.\.\. read resumed>)"line 1: the pipe brings what sort wrote\\nline 2: "\.\.\., 255\) = 255$)re",
      R"re(^    {P} (?:read\(3<pipe:\[{A}\]>, |<\.\.\. read resumed>)"e brings what sort wrote\\n", 255\) = 25$)re",
      R"re(^    {P} (?:read\(3<pipe:\[{A}\]>, |<\.\.\. read resumed>)"", 255\) = 0$)re",
      R"re(^    {P} (?:wait4\({C}, |<\.\.\. wait4 resumed>)\[\{WIFEXITED\(s\) && WEXITSTATUS\(s\) == 0\}\], 0, NULL\) = {C}$)re"}},
    // A thread is not a process: pthread_create's clone3 shares the memory, the table and
    // the thread group, where the shell's fork that started the program asks for SIGCHLD
    // at its end; the notices after the view say so.
    {"notepass",
     {R"re(^    {S} clone\(child_stack=NULL, flags=CLONE_CHILD_CLEARTID\|CLONE_CHILD_SETTID\|SIGCHLD, .*\) = {P}   \(the shell\)$)re",
      R"re(^    {P} clone3\(\{flags=CLONE_VM\|CLONE_FS\|CLONE_FILES\|CLONE_SIGHAND\|CLONE_THREAD\|.*, exit_signal=0, .*\) = [0-9]+$)re",
      R"re(^        from pthread_create, threads/notepass\.cpp:[0-9]+: .*pthread_create\(.*$)re",
      R"re(^notice: pthread_create's clone3 makes a thread of the same process \(glibc's threads on$)re",
      R"re(^notice: (?:pthread_join waited in futex on the word|each worker had ended before its join).*$)re"}},
    {"parmatmul",
     {R"re(^\$ \./parmatmul 400 4$)re",
      R"re(^    {S} clone\(child_stack=NULL, flags=CLONE_CHILD_CLEARTID\|CLONE_CHILD_SETTID\|SIGCHLD, .*\) = {P}   \(the shell\)$)re",
      R"re(^    {P} clone3\(\{flags=CLONE_VM\|.*\) = [0-9]+$)re",
      R"re(^    {P} clone3\(\{flags=CLONE_VM\|.*\) = [0-9]+$)re",
      R"re(^    {P} clone3\(\{flags=CLONE_VM\|.*\) = [0-9]+$)re",
      R"re(^    {P} clone3\(\{flags=CLONE_VM\|.*\) = [0-9]+$)re",
      R"re(^notice: (?:pthread_join waited in futex on the word|each worker had ended before its join).*$)re"}},
};

void PrintTo(const TraceCase& row, std::ostream* os) { *os << row.step; }

class TourTrace : public tour::Test, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(TourTrace, ShowsTheCallsInTheOrderTheyHappened) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  const TraceCase& row = GetParam();
  // The scratch directory's path holds a blank, a backslash and a letter outside ASCII,
  // which strace writes escaped; it is cut from every path shown.
  const fs::path tmpdir = root() / "tmp with a blank, \\ and \u00e9";
  fs::create_directories(tmpdir);
  // LeakSanitizer cannot work under strace. twinproc's step sleeps twice ten seconds, and
  // strace's stack traces slow every run on a busy machine: the limit leaves room for it.
  harness::Result r = tour::run(work(), {"--strace", row.step}, tmpdir.string(), HARNESS_BIN_DIR,
                                harness::withoutLeakCheck(), std::chrono::seconds(110));
  ASSERT_TRUE(r.exited(0)) << r.out;
  std::map<std::string, std::string> found = tour::sections(r.out);
  ASSERT_EQ(found.count(row.step), 1u) << r.out;
  const std::string& section = found[row.step];
  EXPECT_EQ(harness::linesLacking(section, row.lines), "") << "in\n" << section;
  static const std::regex loader(R"re(ld\.so|\.so(?:\.[0-9]+)*[">])re");
  EXPECT_FALSE(std::regex_search(section, loader)) << "the loader's calls are left out of\n"
                                                   << section;
  static const std::regex scratch(R"re(/tour\.[A-Za-z0-9]{6})re");
  EXPECT_FALSE(std::regex_search(section, scratch))
      << "the paths are relative to the scratch directory in\n"
      << section;
  EXPECT_TRUE(fs::is_empty(tmpdir)) << "the scratch directory is removed";
  expectTrueSites(section);
  if (row.more != nullptr) row.more(section);
}

// On a terminal the stream is line-buffered: greeter's write comes at the newline of its
// printf, which the compiler made a puts; into a pipe it waits for the flush.
class TourTraceRun : public tour::Test {};

TEST_F(TourTraceRun, GreeterWritesAtTheNewlineOnATerminal) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  fs::create_directories(root() / "tmp");
  harness::Launch launch =
      tour::launchOf(work(), {"--strace", "greeter"}, (root() / "tmp").string(), HARNESS_BIN_DIR,
                     harness::withoutLeakCheck());
  launch.when.output = harness::Output::Terminal;
  launch.env["NO_COLOR"] = "1";
  harness::Result r = harness::run(launch);
  ASSERT_TRUE(r.exited(0)) << r.out;
  std::string out = r.out;
  std::erase(out, '\r');
  const std::vector<std::vector<Event>> found = views(tour::sections(out)["greeter"]);
  ASSERT_EQ(found.size(), 3u) << out;
  ASSERT_EQ(found[0].size(), 1u) << out;
  EXPECT_EQ(found[0][0].function, "puts") << out;
  EXPECT_NE(found[0][0].code.find("printf(\"hello world \\n\")"), std::string::npos) << out;
  EXPECT_NE(out.find("from puts (this printf, which the compiler made a puts), "),
            std::string::npos)
      << "the line says why a printf shows as puts:\n"
      << out;
  for (size_t i : {1u, 2u}) {  // into od's pipe, and onto /dev/full (then perror's report)
    ASSERT_EQ(found[i].size(), i) << out;
    EXPECT_EQ(found[i][0].function, "fflush") << out;
  }
}

// A descriptor the tour was handed by what started it stays out of every table.
TEST_F(TourTraceRun, TablesLeaveOutWhatTheTourWasHanded) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  fs::create_directories(root() / "tmp");
  harness::Launch launch =
      tour::launchOf(work(), {"--strace", "filesort"}, (root() / "tmp").string(), HARNESS_BIN_DIR,
                     harness::withoutLeakCheck());
  launch.argv = {"bash",      "-c",       "exec 7</dev/null; exec \"$0\" \"$@\"",
                 launch.path, "--strace", "filesort"};
  launch.path = "/bin/bash";
  harness::Result r = harness::run(launch);
  ASSERT_TRUE(r.exited(0)) << r.out;
  // The step's first traced run; a later one hands sort a descriptor 7 of its own on
  // purpose.
  std::vector<std::map<int, std::string>> tables;
  for (const std::vector<Event>& view : views(tour::sections(r.out)["filesort"])) {
    for (const Event& e : view)
      if (!e.fds.empty()) tables.push_back(tableOf(e.fds));
    if (!tables.empty()) break;
  }
  ASSERT_GE(tables.size(), 6u) << r.out;
  // As it starts, filesort holds 0, 1 and 2 and nothing more.
  EXPECT_EQ(tables[0].size(), 3u) << r.out;
  EXPECT_TRUE(tables[0].contains(0) && tables[0].contains(1) && tables[0].contains(2)) << r.out;
  for (const auto& table : tables) EXPECT_FALSE(table.contains(7)) << r.out;
}

// An strace built without stack-trace support refuses -k: the view says so once and shows
// the calls without their lines.
TEST_F(TourTraceRun, WithoutStackTracesSaysSoOnce) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  fs::create_directories(fakeBin());
  const fs::path fake = fakeBin() / "strace";
  std::ofstream(fake)
      << "#!/bin/sh\n"
         "for arg; do [ \"$arg\" != -k ] || { echo 'strace: -k is not supported' >&2; "
         "exit 1; }; done\n"
         "exec /usr/bin/strace \"$@\"\n";
  fs::permissions(fake, fs::perms::owner_all);
  std::map<std::string, std::string> env = harness::withoutLeakCheck();
  env["PATH"] = fakeBin().string() + ":" + std::string(harness::systemPath);
  const harness::Result r = tour({"--strace", "greeter", "filesort"}, env);
  ASSERT_TRUE(r.exited(0)) << r.out;
  const std::string notice =
      "notice: this strace gives no stack traces (it was built without libunwind or libdw): the "
      "calls are shown without the lines of code that made them\n";
  const size_t at = r.out.find(notice);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(notice, at + 1), std::string::npos) << "once:\n" << r.out;
  EXPECT_EQ(r.out.find("        from "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" write(1<"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    fds "), std::string::npos) << "the tables stay:\n" << r.out;
}

// On a full disk (as root, a small tmpfs in a mount namespace of its own, as TMPDIR) the
// view shows as on any other: strace's record goes through a FIFO, not onto the disk,
// and strace has nothing to complain of.
TEST_F(TourTraceRun, OnAFullDiskTheViewStays) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "only root mounts a small tmpfs";
  fs::create_directories(root() / "tmp");
  harness::Launch launch =
      tour::launchOf(work(), {"--strace", "greeter"}, (root() / "tmp").string(), HARNESS_BIN_DIR,
                     harness::withoutLeakCheck());
  launch.argv = {"unshare",
                 "-m",
                 "sh",
                 "-c",
                 "mount -t tmpfs -o size=16k tmpfs \"$TMPDIR\" || exit 77; "
                 "{ head -c 1M /dev/zero > \"$TMPDIR/fill\"; } 2>/dev/null; "
                 "exec \"$0\" --strace greeter",
                 launch.path};
  launch.path = "/usr/bin/unshare";
  launch.timeout = std::chrono::seconds(60);
  const harness::Result r = harness::run(launch);
  if (r.exited(77) || (r.exited(1) && r.out.empty()))
    GTEST_SKIP() << "no tmpfs can be mounted here: " << r.err;
  ASSERT_TRUE(r.exited(0)) << r.out << r.err;
  EXPECT_EQ(r.out.find("strace: "), std::string::npos) << r.out;
  const std::vector<std::vector<Event>> found = views(tour::sections(r.out)["greeter"]);
  ASSERT_EQ(found.size(), 3u) << r.out;
  for (const std::vector<Event>& view : found) EXPECT_FALSE(view.empty()) << r.out;
}

// With --lanes (and output that is no terminal: 120 columns) the parent's calls stand in
// the left lane and the child's in the right one, row by row in the order they happened.
TEST_F(TourTraceRun, LanesPutParentAndChildSideBySide) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  const harness::Result r = tour({"--strace", "--lanes", "pairtalk"}, harness::withoutLeakCheck());
  ASSERT_TRUE(r.exited(0)) << r.out;
  const size_t lane = (120 - 3) / 2;
  static const std::regex call(R"re(^([0-9]+) [a-z0-9_]+\()re");
  static const std::regex fork(R"re(^([0-9]+) clone\()re");
  std::string parent;
  std::set<std::string> left, right;
  std::istringstream in(tour::sections(r.out)["pairtalk"]);
  bool inView = false;
  int rows = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("system calls")) {
      inView = true;
      continue;
    }
    if (line.empty() || line.starts_with("$ ") || line.starts_with("notice: ")) inView = false;
    if (!inView || line.starts_with("(") || line.starts_with(" and ")) continue;
    SCOPED_TRACE(line);
    rows++;
    ASSERT_GE(line.size(), lane + 2);
    ASSERT_EQ(line.substr(lane, 2), " |");
    const std::string leftText = line.substr(0, lane);
    const std::string rightText = line.size() > lane + 3 ? line.substr(lane + 3) : "";
    std::smatch m;
    if (std::regex_search(leftText, m, call)) left.insert(m[1]);
    if (std::regex_search(rightText, m, call)) right.insert(m[1]);
    if (std::regex_search(leftText, m, fork)) parent = m[1];
  }
  EXPECT_GT(rows, 20) << r.out;
  EXPECT_EQ(left, std::set<std::string>{parent}) << r.out;
  EXPECT_EQ(right.size(), 1u) << r.out;
  EXPECT_FALSE(right.contains(parent)) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Steps, TourTrace, ::testing::ValuesIn(steps),
                         [](const ::testing::TestParamInfo<TraceCase>& param) {
                           return std::string(param.param.step);
                         });

// The calls each step shows (calls[] in tour.d/trace.bash, keyed by the step) are given
// for every step of the tour and of the failure tour, each program of programs.list's
// among them, and for no other name.
TEST(TourTraceList, HasCallsForEveryStep) {
  harness::Launch launch;
  launch.path = "/bin/bash";
  launch.argv = {"bash", "-c", "source \"$0\" && printf '%s\\n' \"${!calls[@]}\"",
                 std::string(HARNESS_SOURCE_DIR) + "/tour.d/trace.bash"};
  launch.cwd = std::filesystem::temp_directory_path();
  const harness::Result r = harness::run(launch);
  ASSERT_TRUE(r.exited(0)) << r.describe();
  const std::vector<std::string> keys = harness::splitLines(r.out);
  const std::set<std::string> withCalls(keys.begin(), keys.end());
  std::set<std::string> tourSteps;
  for (const char* mode : {"tour", "failures"})
    for (const auto& [step, programs] : tour::listed(mode)) tourSteps.insert(step);
  for (const demo::ProgramEntry& program : demo::programList)
    EXPECT_TRUE(withCalls.contains(std::string(program.name)))
        << program.name << " has no calls[] entry";
  EXPECT_EQ(withCalls, tourSteps) << "calls[] is keyed by the tours' steps";
}

// Each row is a step of the tour (not every step has calls worth a row).
TEST(TourTraceList, HasRowsOnlyForTheTourSteps) {
  const std::map<std::string, std::string> listed = tour::listed("tour");
  for (const TraceCase& row : steps) EXPECT_EQ(listed.count(row.step), 1u) << row.step;
}

}  // namespace
