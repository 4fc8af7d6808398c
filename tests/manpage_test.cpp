// The manual pages quote their programs: usage lines, report formats, failure labels,
// example sessions. Here each quoted text is printed by a real run of its program and
// looked for in the page as each installed renderer shows it (mandoc and groff, in ASCII
// and in UTF-8), so that what a reader sees is byte for byte what the program prints.
//
// A row of the Quotes table names the run that prints the text, the line of standard
// output or error that holds it, and how the page shows it: as a display line of its own,
// as the tag of a list item, or within the words of a sentence. Parts that differ from
// run to run (a number, a received message, an error description) are replaced by the
// page's placeholder for them before the line is looked for. No renderer can show a
// space at the end of a line; where the program prints one, the page must say so right
// after the text ("... a space ..."), and the rest of the line is compared.
//
// The Examples test runs the sessions that the pages' EXAMPLES show (a literal display of
// "$ command" lines, each followed by what it prints) and compares what they print.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harness::Conditions;
using harness::Fault;
using harness::Input;
using harness::Output;
using harness::Search;

// ---- Rendering -------------------------------------------------------------------------

struct Renderer {
  const char* name;
  const char* command;  // looked for on the system's search path
  std::vector<std::string> options;
};

const std::vector<Renderer>& allRenderers() {
  static const std::vector<Renderer> all = {
      {"mandoc -Tascii", "mandoc", {"-Tascii"}},
      {"mandoc -Tutf8", "mandoc", {"-Tutf8"}},
      {"groff -mandoc -Tascii", "groff", {"-mandoc", "-Tascii"}},
      {"groff -mandoc -Tutf8", "groff", {"-mandoc", "-Tutf8"}},
  };
  return all;
}

std::optional<std::string> findCommand(const std::string& name) {
  std::istringstream dirs{std::string(harness::systemPath)};
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (fs::exists(fs::path(dir) / name)) return (fs::path(dir) / name).string();
  return std::nullopt;
}

// The text as a terminal shows it: no overstriking (c BACKSPACE c for bold, _ BACKSPACE c
// for underline, a whole UTF-8 character before the backspace) and no colour sequences.
std::string plainText(const std::string& rendered) {
  std::string text;
  for (char c : rendered) {
    if (c != '\b') {
      text += c;
      continue;
    }
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
      text.pop_back();
    if (!text.empty()) text.pop_back();
  }
  return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
}

std::string trimEnd(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The running text of lines: leading blanks dropped, lines joined by one blank, a word
// that the renderer hyphenated at the end of a line joined again, blanks collapsed.
std::string runningText(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    std::string words = trimEnd(line.substr(start));
    for (const std::string hyphen : {"\xE2\x80\x90", "-"}) {
      const bool broken =
          text.size() > hyphen.size() && text.ends_with(hyphen) &&
          std::isalpha(static_cast<unsigned char>(text[text.size() - hyphen.size() - 1])) &&
          std::isalpha(static_cast<unsigned char>(words[0]));
      if (broken) {
        text.erase(text.size() - hyphen.size());
        text += words;
        words.clear();
        break;
      }
    }
    if (!words.empty()) text += (text.empty() ? "" : " ") + words;
  }
  return std::regex_replace(text, std::regex(" +"), " ");
}

fs::path pagePath(const std::string& program) {
  for (const char* folder : {"basics", "channels", "files", "processes", "threads"}) {
    const fs::path page = fs::path(HARNESS_SOURCE_DIR) / folder / (program + ".1");
    if (fs::exists(page)) return page;
  }
  return {};
}

class Pages : public harness::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    for (const Renderer& r : allRenderers())
      if (auto path = findCommand(r.command)) renderers_.push_back({r, *path});
    if (renderers_.empty()) GTEST_SKIP() << "neither mandoc nor groff is installed";
  }

  struct Found {
    Renderer renderer;
    std::string path;
  };
  const std::vector<Found>& renderers() const { return renderers_; }

  // The page's lines as `renderer` shows them.
  std::vector<std::string> render(const Found& renderer, const fs::path& page) const {
    harness::Launch l;
    l.path = renderer.path;
    l.argv = {renderer.renderer.command};
    l.argv.insert(l.argv.end(), renderer.renderer.options.begin(), renderer.renderer.options.end());
    l.argv.push_back(page.string());
    l.cwd = root();
    harness::Result r = harness::run(l);
    EXPECT_TRUE(r.exited(0)) << renderer.renderer.name << " " << page;
    return harness::splitLines(plainText(r.out));
  }

  // Where `renderer` puts a display (.Dl, .Bd -offset indent) and the tag of a list item
  // (.Bl -tag) in a section: the columns of two probes in a page of its own.
  struct Indents {
    std::string display, tag;
  };
  Indents indents(const Found& renderer) {
    const fs::path probe = root() / "probe.1";
    std::ofstream(probe)
        << ".Dd December 22, 2026\n.Dt PROBE 1\n.Os\n.Sh NAME\n.Nm probe\n.Nd probe\n"
           ".Sh DESCRIPTION\nText.\n.Dl DISPLAYPROBE\n.Bl -tag -width Ds\n.It Li TAGPROBE\n"
           "Text.\n.El\n";
    Indents found;
    for (const std::string& line : render(renderer, probe)) {
      if (size_t at = line.find("DISPLAYPROBE"); at != std::string::npos)
        found.display = line.substr(0, at);
      if (size_t at = line.find("TAGPROBE"); at != std::string::npos)
        found.tag = line.substr(0, at);
    }
    EXPECT_FALSE(found.display.empty() || found.tag.empty())
        << renderer.renderer.name << " shows no probe";
    return found;
  }

 private:
  std::vector<Found> renderers_;
};

// ---- Quoted texts ----------------------------------------------------------------------

enum class Stream { Out, Err };
enum class Shown {
  Display,  // a line of its own, at a display's indentation
  Tag,      // the tag of a list item: at the list's indentation, then two blanks or nothing
  Words,    // within the running text, as a whole word or words
};

// A part of the output that differs from run to run, and the page's placeholder for it.
// The pattern is a regular expression with the harness's holes ({code}, {note:text}, see
// harness.h); each part of the whole stream that it matches is replaced.
struct Hole {
  std::string pattern;
  std::string placeholder;
};
// A failure report "label: description" cut to its label.
const Hole labelOnly{": {description:text}", ""};

struct Quote {
  const char* name;
  const char* page;  // the program, whose page quotes it
  std::vector<std::string> args{};
  Conditions when{};
  Stream stream = Stream::Out;
  int line = 0;  // the line of the stream, from 0; negative: from the end, -1 the last
  Shown shown = Shown::Display;
  std::vector<Hole> holes{};
  const char* argv0 = nullptr;  // argument zero, when the page names it so
  const char* file = nullptr;   // a file of this name, with a few lines, in the working directory
  int signalChild = 0;          // sent to the program's child, which would sleep on
};
void PrintTo(const Quote& q, std::ostream* os) { *os << q.name; }

// Whether `lines` show `text` as `shown`; with `blankAfter`, the text that follows must
// say that a space ends the line.
::testing::AssertionResult shows(const std::vector<std::string>& lines, const std::string& text,
                                 Shown shown, bool blankAfter, const std::string& displayIndent,
                                 const std::string& tagIndent) {
  auto saysBlank = [](const std::string& following) {
    return following.substr(0, 60).find("space") != std::string::npos;
  };
  bool found = false;
  if (shown == Shown::Words) {
    const std::string running = runningText(lines);
    for (size_t at = running.find(text); at != std::string::npos; at = running.find(text, at + 1)) {
      const size_t end = at + text.size();
      const bool whole =
          (at == 0 || !std::isalnum(static_cast<unsigned char>(running[at - 1]))) &&
          (end == running.size() || !std::isalnum(static_cast<unsigned char>(running[end])));
      if (whole && (!blankAfter || saysBlank(running.substr(end))))
        return ::testing::AssertionSuccess();
      found = found || whole;
    }
  } else {
    const std::string& indent = shown == Shown::Display ? displayIndent : tagIndent;
    for (size_t i = 0; i < lines.size(); i++) {
      const std::string& l = lines[i];
      if (l.rfind(indent + text, 0) != 0) continue;
      const std::string rest = l.substr(indent.size() + text.size());
      if (shown == Shown::Display ? !rest.empty() : !(rest.empty() || rest.rfind("  ", 0) == 0))
        continue;
      if (!blankAfter) return ::testing::AssertionSuccess();
      found = true;
      const size_t next = std::min(lines.size(), i + 3);
      if (saysBlank(runningText(
              {lines.begin() + static_cast<long>(i) + 1, lines.begin() + static_cast<long>(next)})))
        return ::testing::AssertionSuccess();
    }
  }
  if (found)
    return ::testing::AssertionFailure()
           << "it shows \"" << text
           << "\" but does not say right after it that a space ends the line";
  // What it shows instead: the lines that hold the text's first word.
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << "it does not show \"" << text << "\"";
  std::istringstream words(text);
  std::string first;
  words >> first;
  for (const std::string& l : lines)
    if (l.find(first) != std::string::npos) failure << "\n    it shows: \"" << l << "\"";
  return failure;
}

class Quotes : public Pages, public ::testing::WithParamInterface<Quote> {};

// A process named `name` of the process group `group` other than its leader (not the
// strace that may trace the leader); 0 if there is none.
pid_t otherInGroup(pid_t group, const std::string& name) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string number = entry.path().filename();
    if (number.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp ...: comm may hold blanks, so read after the last ')'.
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (line.substr(open + 1, close - open - 1) != name) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    const pid_t pid = std::stoi(number);
    if (pgrp == group && pid != group && state != 'Z') return pid;
  }
  return 0;
}

TEST_P(Quotes, PageShowsWhatTheProgramPrints) {
  const Quote& q = GetParam();
  HARNESS_SKIP_UNLESS_POSSIBLE(q.when);
  const fs::path page = pagePath(q.page);
  ASSERT_FALSE(page.empty()) << "no page for " << q.page;

  if (q.file != nullptr) writeFile(q.file, "pear\napple\nfig\n");
  harness::Launch l = launch(q.page, q.args, q.when);
  if (q.argv0 != nullptr) l.argv[0] = q.argv0;
  l.timeout = 30s;  // twinproc's child sleeps ten seconds
  if (q.signalChild != 0) {
    // The child is the other process of the program's group: looked for there, it is found
    // also once the program has ended and the child has passed to another parent.
    l.during = [sig = q.signalChild, name = std::string(q.page)](harness::Session& s) {
      pid_t child = 0;
      harness::waitUntil(
          [&] {
            child = otherInGroup(s.pid(), name);
            return child != 0;
          },
          5s);
      ::kill(child != 0 ? child : -s.pid(), sig);
    };
  }
  const harness::Result r = harness::run(l);

  std::string text = q.stream == Stream::Out ? r.out : r.err;
  for (const Hole& hole : q.holes) {
    const std::regex pattern(harness::regexOf(hole.pattern, {.regex = true}));
    ASSERT_TRUE(std::regex_search(text, pattern))
        << "nothing like " << hole.pattern << " in " << ::testing::PrintToString(text) << " ("
        << r.describe() << ")";
    text = std::regex_replace(text, pattern, hole.placeholder);
  }
  const std::vector<std::string> printed = harness::splitLines(text);
  const long index = q.line < 0 ? static_cast<long>(printed.size()) + q.line : q.line;
  ASSERT_TRUE(index >= 0 && index < static_cast<long>(printed.size()))
      << "no line " << q.line << " in " << ::testing::PrintToString(text) << " (" << r.describe()
      << ")";
  const std::string line = printed[static_cast<size_t>(index)];
  const std::string shownPart = trimEnd(line);
  ASSERT_FALSE(shownPart.empty()) << "the line is empty";
  ASSERT_LE(line.size() - shownPart.size(), 1u)
      << "more than one blank ends " << ::testing::PrintToString(line);

  for (const auto& renderer : renderers()) {
    const Indents at = indents(renderer);
    EXPECT_TRUE(
        shows(render(renderer, page), shownPart, q.shown, line != shownPart, at.display, at.tag))
        << page.filename().string() << " as " << renderer.renderer.name
        << " shows it, for the line " << ::testing::PrintToString(line);
  }
}

constexpr rlim_t MiB = rlim_t{1} << 20;
const Hole received{"\\[[^\\]]*\\]", "[...]"};  // a received chunk, newlines and all
const Hole noteOnly{"{label:text}msg: ", ""};   // notepass's lines cut to the note they show

Fault fails(const char* function, int error, const char* process = "any", int call = 1) {
  return Fault{.function = function, .call = call, .error = error, .process = process};
}
Conditions faulty(const char* function, int error, const char* process = "any") {
  return {.fault = fails(function, error, process)};
}
Conditions onFullDevice{.output = Output::DevFull};
Conditions noSuchCommand{.path = Search::FakesOnly};  // the fake commands' folder is empty

INSTANTIATE_TEST_SUITE_P(
    Docs, Quotes,
    ::testing::Values(
        // basics
        Quote{.name = "arglistLine",
              .page = "arglist",
              .args = {"TEXT"},
              .line = 1,
              .holes = {{"\\[1\\]", "[INDEX]"}}},
        Quote{.name = "arglistWriteError",
              .page = "arglist",
              .when = onFullDevice,
              .stream = Stream::Err,
              .shown = Shown::Words,
              .holes = {labelOnly}},
        Quote{.name = "argmeanMeanLine",
              .page = "argmean",
              .args = {"3"},
              .line = -1,
              .holes = {{"avg={mean:text}", "avg=MEAN"}}},
        Quote{.name = "argmeanSinglePrecision",
              .page = "argmean",
              .args = {"1000000", "0", "0"},
              .line = -1,
              .shown = Shown::Words,
              .holes = {{"avg=", ""}}},
        Quote{.name = "argmeanNothingCounts",
              .page = "argmean",
              .line = -1,
              .shown = Shown::Words,
              .holes = {{"avg=", ""}}},
        Quote{.name = "argmeanWriteError",
              .page = "argmean",
              .when = onFullDevice,
              .stream = Stream::Err,
              .shown = Shown::Words,
              .holes = {labelOnly}},
        Quote{.name = "greeterLine", .page = "greeter", .shown = Shown::Words},
        Quote{.name = "greeterWriteError",
              .page = "greeter",
              .when = onFullDevice,
              .stream = Stream::Err,
              .shown = Shown::Words,
              .holes = {labelOnly}},
        Quote{.name = "lineechoReport", .page = "lineecho", .when = {.stdinBytes = "PIECE\n"}},
        Quote{.name = "lineechoExitLine", .page = "lineecho", .line = -1},
        Quote{.name = "lineechoReadError",
              .page = "lineecho",
              .when = {.input = Input::Closed},
              .stream = Stream::Err,
              .shown = Shown::Words,
              .holes = {labelOnly}},
        Quote{.name = "lineechoWriteError",
              .page = "lineecho",
              .when = {.stdinBytes = "abc\n", .output = Output::DevFull},
              .stream = Stream::Err,
              .shown = Shown::Words,
              .holes = {labelOnly}},
        // files
        Quote{.name = "rawwriteUsage", .page = "rawwrite"},
        Quote{.name = "rawwriteOpenError",
              .page = "rawwrite",
              .args = {"missing"},
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        Quote{.name = "rawwriteWriteError",
              .page = "rawwrite",
              .args = {"/dev/full"},
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        Quote{.name = "streamwriteUsage", .page = "streamwrite"},
        Quote{.name = "streamwriteLine",
              .page = "streamwrite",
              .args = {"out"},
              .shown = Shown::Words},
        Quote{.name = "streamwriteOpenError",
              .page = "streamwrite",
              .args = {"no/such/out"},
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        Quote{.name = "streamwriteWriteError",
              .page = "streamwrite",
              .args = {"out"},
              .when = onFullDevice,
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        Quote{.name = "streamwriteCloseError",
              .page = "streamwrite",
              .args = {"/dev/full"},
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        // processes
        Quote{.name = "twinprocEndedNormally", .page = "twinproc", .line = -2},
        Quote{.name = "twinprocReturnCode",
              .page = "twinproc",
              .line = -1,
              .holes = {{"code : {code}", "code : CODE"}}},
        Quote{
            .name = "twinprocNotNormally", .page = "twinproc", .line = -2, .signalChild = SIGTERM},
        Quote{.name = "twinprocKilledBySignal",
              .page = "twinproc",
              .line = -1,
              .holes = {{"signal : {signal}", "signal : NUMBER"}},
              .signalChild = SIGTERM},
        Quote{.name = "twinprocFork",
              .page = "twinproc",
              .when = faulty("fork", EAGAIN),
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        Quote{.name = "twinprocWaitpid",
              .page = "twinproc",
              .when = faulty("waitpid", EINTR, "parent"),
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly},
              .signalChild = SIGKILL},
        Quote{.name = "twinprocWriteError",
              .page = "twinproc",
              .when = onFullDevice,
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly},
              .signalChild = SIGKILL},
        Quote{.name = "filesortOpen",
              .page = "filesort",
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        Quote{.name = "filesortDup2",
              .page = "filesort",
              .when = faulty("dup2", EBADF),
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly},
              .file = "animals"},
        Quote{.name = "filesortClose",
              .page = "filesort",
              .when = faulty("close", EIO),
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly},
              .file = "animals"},
        Quote{.name = "filesortExecvp",
              .page = "filesort",
              .when = noSuchCommand,
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly},
              .file = "animals"},
        Quote{.name = "unpackrunUsage", .page = "unpackrun"},
        Quote{.name = "unpackrunExecvpError",
              .page = "unpackrun",
              .args = {"a.zip"},
              .when = noSuchCommand,
              .stream = Stream::Err,
              .shown = Shown::Words,
              .holes = {labelOnly}},
        // channels
        Quote{.name = "chantalkParentReport", .page = "chantalk", .line = -1, .holes = {received}},
        Quote{.name = "chantalkChildReport", .page = "chantalk", .line = 0, .holes = {received}},
        Quote{.name = "chantalkPipe",
              .page = "chantalk",
              .when = faulty("pipe", EMFILE),
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        Quote{.name = "chantalkFork",
              .page = "chantalk",
              .when = faulty("fork", EAGAIN),
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        Quote{.name = "chantalkRead",
              .page = "chantalk",
              .when = faulty("read", EIO, "parent"),
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        Quote{.name = "chantalkWaitpid",
              .page = "chantalk",
              .when = faulty("waitpid", ECHILD),
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        Quote{.name = "chantalkWriteError",
              .page = "chantalk",
              .when = onFullDevice,
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        Quote{.name = "pairtalkParentReport", .page = "pairtalk", .line = -1, .holes = {received}},
        Quote{.name = "pairtalkChildReport", .page = "pairtalk", .line = 0, .holes = {received}},
        Quote{.name = "pairtalkPipe",
              .page = "pairtalk",
              .when = faulty("socketpair", EMFILE),
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        Quote{.name = "pairtalkFork",
              .page = "pairtalk",
              .when = faulty("fork", EAGAIN),
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        Quote{.name = "pairtalkRead",
              .page = "pairtalk",
              .when = faulty("read", EIO, "parent"),
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        Quote{.name = "pairtalkWaitpid",
              .page = "pairtalk",
              .when = faulty("waitpid", ECHILD),
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        Quote{.name = "pairtalkWriteError",
              .page = "pairtalk",
              .when = onFullDevice,
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        Quote{.name = "sortfeedUsage", .page = "sortfeed"},
        Quote{.name = "sortfeedReport",
              .page = "sortfeed",
              .args = {"fruit"},
              .holes = {received},
              .file = "fruit"},
        Quote{.name = "sortfeedPipe",
              .page = "sortfeed",
              .args = {"fruit"},
              .when = faulty("pipe", EMFILE),
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly},
              .file = "fruit"},
        Quote{.name = "sortfeedFork",
              .page = "sortfeed",
              .args = {"fruit"},
              .when = faulty("fork", EAGAIN),
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly},
              .file = "fruit"},
        Quote{.name = "sortfeedOpen",
              .page = "sortfeed",
              .args = {"missing"},
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        Quote{.name = "sortfeedDup2",
              .page = "sortfeed",
              .args = {"fruit"},
              .when = faulty("dup2", EBADF, "child"),
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly},
              .file = "fruit"},
        Quote{.name = "sortfeedExecvp",
              .page = "sortfeed",
              .args = {"fruit"},
              .when = noSuchCommand,
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly},
              .file = "fruit"},
        Quote{.name = "sortfeedRead",
              .page = "sortfeed",
              .args = {"fruit"},
              .when = faulty("read", EIO, "parent"),
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly},
              .file = "fruit"},
        Quote{.name = "sortfeedWaitpid",
              .page = "sortfeed",
              .args = {"fruit"},
              .when = faulty("waitpid", ECHILD),
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly},
              .file = "fruit"},
        Quote{.name = "sortfeedWriteError",
              .page = "sortfeed",
              .args = {"fruit"},
              .when = onFullDevice,
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly},
              .file = "fruit"},
        // threads
        Quote{.name = "notepassWorkerLine",
              .page = "notepass",
              .line = 0,
              .holes = {{"msg: {note:text}", "msg: NOTE"}}},
        Quote{.name = "notepassMainLine",
              .page = "notepass",
              .line = 1,
              .holes = {{"msg: {note:text}", "msg: NOTE"}}},
        Quote{.name = "notepassFirstNote",
              .page = "notepass",
              .line = 0,
              .shown = Shown::Words,
              .holes = {noteOnly}},
        Quote{.name = "notepassWorkerNote",
              .page = "notepass",
              .line = 1,
              .shown = Shown::Words,
              .holes = {noteOnly}},
        Quote{.name = "notepassThreadCreate",
              .page = "notepass",
              .when = faulty("pthread_create", EAGAIN),
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        Quote{.name = "notepassThreadJoin",
              .page = "notepass",
              .when = faulty("pthread_join", EDEADLK),
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        Quote{.name = "notepassWriteError",
              .page = "notepass",
              .when = onFullDevice,
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        Quote{.name = "parmatmulDuration",
              .page = "parmatmul",
              .args = {"10", "2"},
              .holes = {{"duration: {seconds:word} s", "duration: SECONDS s"}}},
        Quote{.name = "parmatmulUsage",
              .page = "parmatmul",
              .args = {"10"},
              .stream = Stream::Err,
              .argv0 = "PROGRAM"},
        Quote{.name = "parmatmulSizeRefused",
              .page = "parmatmul",
              .args = {"46341", "1"},
              .stream = Stream::Err,
              .argv0 = "PROGRAM"},
        Quote{.name = "parmatmulRefusedReport",
              .page = "parmatmul",
              .args = {"46340", "1"},
              .when = {.memoryLimit = 256 * MiB},
              .stream = Stream::Err},
        Quote{.name = "parmatmulThreadCreate",
              .page = "parmatmul",
              .args = {"10", "2"},
              .when = faulty("pthread_create", EAGAIN),
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        Quote{.name = "parmatmulThreadJoin",
              .page = "parmatmul",
              .args = {"10", "1"},
              .when = faulty("pthread_join", EDEADLK),
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        Quote{.name = "parmatmulMatrixA",
              .page = "parmatmul",
              .args = {"46340", "1"},
              .when = {.limits = {{RLIMIT_AS, 256 * MiB}}},
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        Quote{.name = "parmatmulMatrixB",
              .page = "parmatmul",
              .args = {"8192", "1"},
              .when = {.limits = {{RLIMIT_AS, 800 * MiB}}},
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        Quote{.name = "parmatmulMatrixC",
              .page = "parmatmul",
              .args = {"8192", "1"},
              .when = {.limits = {{RLIMIT_AS, 1300 * MiB}}},
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        // Thirty stacks of 8 MiB do not fit in 256 MiB, though the check's 40 KiB each do.
        Quote{.name = "parmatmulStacksUnderAddressLimit",
              .page = "parmatmul",
              .args = {"1000", "30"},
              .when = {.limits = {{RLIMIT_AS, 256 * MiB}, {RLIMIT_STACK, 8 * MiB}}},
              .stream = Stream::Err},
        Quote{.name = "parmatmulThreadRecords",
              .page = "parmatmul",
              .args = {"4", "2147483647"},
              .when = {.limits = {{RLIMIT_AS, 256 * MiB}}},
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}},
        Quote{.name = "parmatmulWriteError",
              .page = "parmatmul",
              .args = {"10", "2"},
              .when = onFullDevice,
              .stream = Stream::Err,
              .shown = Shown::Tag,
              .holes = {labelOnly}}),
    harness::RowName());

// ---- Example sessions ------------------------------------------------------------------

struct Step {
  std::string command;
  std::vector<std::string> shown;  // what the page shows it printing
};

// The text of a line of a literal display: the page's escapes resolved as the renderers
// resolve them. Nothing when the line holds an escape not known here.
std::optional<std::string> unescape(const std::string& source) {
  std::string text;
  for (size_t i = 0; i < source.size(); i++) {
    if (source[i] != '\\') {
      text += source[i];
      continue;
    }
    const std::string_view next = std::string_view(source).substr(i + 1);
    if (next.starts_with("e"))
      text += '\\';
    else if (next.starts_with("-"))
      text += '-';
    else if (next.starts_with("(aq"))
      text += '\'', i += 2;
    else if (!next.starts_with("&"))
      return std::nullopt;
    i++;
  }
  return text;
}

// The sessions of a page: each literal display in EXAMPLES that shows a command's output.
std::vector<std::vector<Step>> sessions(const fs::path& page) {
  std::ifstream file(page);
  std::vector<std::vector<Step>> found;
  bool examples = false, literal = false;
  int number = 0;
  for (std::string line; std::getline(file, line);) {
    number++;
    if (line.rfind(".Sh ", 0) == 0) examples = line == ".Sh EXAMPLES";
    if (!examples) continue;
    if (!literal && line.rfind(".Bd -literal", 0) == 0) {
      literal = true;
      found.emplace_back();
    } else if (literal && line == ".Ed") {
      literal = false;
      bool output = false;
      for (const Step& s : found.back()) output = output || !s.shown.empty();
      if (!output) found.pop_back();  // commands alone, shown without what they print
    } else if (literal) {
      const std::optional<std::string> text = unescape(line);
      EXPECT_TRUE(text.has_value())
          << page.filename().string() << ":" << number << ": an escape this test does not know";
      if (!text) continue;
      if (text->rfind("$ ", 0) == 0)
        found.back().push_back({text->substr(2), {}});
      else if (!found.back().empty())
        found.back().back().shown.push_back(*text);
    }
  }
  return found;
}

class Examples : public Pages, public ::testing::WithParamInterface<const char*> {};

// Each session runs in one shell on a terminal, in a fresh directory that holds the
// programs, as a reader would type it. Blanks that end a line are not compared: no page
// can show them.
TEST_P(Examples, ShowWhatTheCommandsPrint) {
  const fs::path page = pagePath(GetParam());
  const std::vector<std::vector<Step>> shown = sessions(page);
  ASSERT_FALSE(shown.empty()) << page << " shows no session in its EXAMPLES";
  harness::linkPrograms(work());

  for (const std::vector<Step>& steps : shown) {
    std::vector<std::string> commands;
    for (const Step& step : steps) commands.push_back(step.command);
    const harness::Transcript t = harness::runOnTerminal(commands, work());
    ASSERT_TRUE(t.complete) << "the session did not run to its end:\n" << t.result.out;
    for (size_t i = 0; i < steps.size(); i++) {
      std::vector<std::string> expected, printed;
      for (const std::string& s : steps[i].shown) expected.push_back(trimEnd(s));
      for (const std::string& s : t.printed[i]) printed.push_back(trimEnd(s));
      EXPECT_EQ(expected, printed)
          << page.filename().string() << ": $ " << steps[i].command << "\nthe page shows:\n"
          << harness::indented(expected) << "the command printed:\n"
          << harness::indented(printed);
    }
  }

  // And the renderers show these lines as they were read here from the page's source.
  std::vector<std::string> texts;
  for (const std::vector<Step>& steps : shown)
    for (const Step& step : steps) {
      texts.push_back("$ " + step.command);
      for (const std::string& text : step.shown)
        if (!trimEnd(text).empty()) texts.push_back(trimEnd(text));
    }
  for (const auto& renderer : renderers()) {
    const std::vector<std::string> lines = render(renderer, page);
    const std::string indent = indents(renderer).display;
    for (const std::string& text : texts)
      EXPECT_NE(std::find(lines.begin(), lines.end(), indent + text), lines.end())
          << page.filename().string() << " as " << renderer.renderer.name << " does not show \""
          << text << "\"";
  }
}

INSTANTIATE_TEST_SUITE_P(Docs, Examples,
                         ::testing::Values("arglist", "argmean", "lineecho", "rawwrite",
                                           "streamwrite", "filesort", "unpackrun", "sortfeed",
                                           "notepass"),
                         [](const ::testing::TestParamInfo<const char*>& row) {
                           return std::string(row.param);
                         });

}  // namespace
