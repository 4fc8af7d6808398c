// The folder READMEs show real output: every ```console block in them is run here, on a
// pseudo-terminal as a reader would see it, and must print what the README says. The
// root README's "try" commands run as written, pasted twice, in a folder of the programs.
//
// In a block, a line that starts with "$ " is a command; the lines after it, up to the
// next command, are what it prints (standard error included), holes and all: "{{...}}"
// stands for any text within the line, and a line holding only "{{...}}" for any number
// of lines (see harness.h for named holes). The commands of one block run in order in one
// shell, in a fresh directory that holds the fourteen programs, so that they are started
// as ./NAME.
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
using namespace std::chrono_literals;

struct Step {
  int line = 0;  // where the command stands in the README
  std::string command;
  std::vector<std::string> expected;
};

struct Block {
  int line = 0;  // where the block starts in the README
  std::vector<Step> steps;
};

std::vector<Block> consoleBlocks(const fs::path& readme) {
  std::ifstream file(readme);
  std::vector<Block> blocks;
  bool inside = false;
  int number = 0;
  for (std::string line; std::getline(file, line);) {
    number++;
    if (!inside && line == "```console") {
      inside = true;
      blocks.push_back({number, {}});
    } else if (inside && line == "```") {
      inside = false;
    } else if (inside && line.rfind("$ ", 0) == 0) {
      blocks.back().steps.push_back({number, line.substr(2), {}});
    } else if (inside && !blocks.back().steps.empty()) {
      blocks.back().steps.back().expected.push_back(line);
    }
  }
  return blocks;
}

// Lines as one text, each ended by a newline.
std::string lines(const std::vector<std::string>& each) {
  std::string text;
  for (const std::string& line : each) text += line + "\n";
  return text;
}

class Readme : public harness::ProgramTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(Readme, ConsoleBlocksShowRealOutput) {
  const fs::path readme = fs::path(HARNESS_SOURCE_DIR) / GetParam() / "README.md";
  ASSERT_TRUE(fs::exists(readme)) << readme;
  std::vector<Block> blocks = consoleBlocks(readme);
  ASSERT_FALSE(blocks.empty()) << readme << " shows no console block";
  harness::linkPrograms(work());

  for (const Block& block : blocks) {
    std::vector<std::string> commands;
    for (const Step& step : block.steps) commands.push_back(step.command);
    const harness::Transcript t = harness::runOnTerminal(commands, work());
    ASSERT_TRUE(t.complete) << "block at line " << block.line << " did not run to its end:\n"
                            << t.result.out;
    for (size_t i = 0; i < block.steps.size(); i++) {
      const Step& step = block.steps[i];
      EXPECT_TRUE(harness::matchHoles(lines(step.expected), lines(t.printed[i])))
          << GetParam() << "/README.md:" << step.line << ": $ " << step.command
          << "\nREADME shows:\n"
          << harness::indented(step.expected) << "the program printed:\n"
          << harness::indented(t.printed[i]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, Readme,
                         ::testing::Values("channels", "processes", "files", "basics", "threads"),
                         [](const ::testing::TestParamInfo<const char*>& row) {
                           return std::string(row.param);
                         });

// The root README's table of the programs: for each program, the command of its "try"
// column, as a shell gets it when pasted (the table writes a pipe as \|).
std::map<std::string, std::string> tryCommands() {
  std::ifstream file(fs::path(HARNESS_SOURCE_DIR) / "README.md");
  std::map<std::string, std::string> commands;
  bool inside = false;
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("| program |", 0) == 0 && line.find("| try |") != std::string::npos) {
      inside = true;
    } else if (inside && line.rfind("| `", 0) == 0) {
      std::vector<std::string> cells;
      std::string cell;
      for (size_t i = 1; i < line.size(); i++) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
          cell += '|';
          i++;
        } else if (line[i] == '|') {
          cells.push_back(cell);
          cell.clear();
        } else {
          cell += line[i];
        }
      }
      auto code = [](const std::string& text) {  // the text between the backticks
        const size_t open = text.find('`'), close = text.rfind('`');
        return open < close ? text.substr(open + 1, close - open - 1) : std::string();
      };
      commands[code(cells.front())] = code(cells.back());
    } else if (inside && line.rfind("|", 0) != 0) {
      inside = false;
    }
  }
  return commands;
}

struct TryCase {
  const char* name;   // the program, as the table names it
  int status;         // the status the command line ends with
  std::string shows;  // a text its output holds
};

const std::vector<TryCase> tryCases = {
    {"greeter", 0, "hello world $\n"},
    {"lineecho", 0, "you wrote : a longer \nyou wrote : line\n"},
    {"arglist", 0, "argv[2]=two words\nargv[3]=\n"},
    {"argmean", 0, "avg=333333.343750\n"},
    {"rawwrite", 0, "hello world\n and the rest\n"},
    {"streamwrite", 1, "close error: No space left on device\n"},
    {"twinproc", 0, " Child ended normaly .\n Return code : 0.\n"},
    {"filesort", 0, "ant\nmole\nzebra\n"},
    {"unpackrun", 0, "extracting: note.txt"},
    {"chantalk", 0, "parent received [first message from child to parent\n]\n"},
    {"pairtalk", 0, "parent received [first message from child to parent\n]\n"},
    {"sortfeed", 0, "parent received [apple\nfig\npear\n]\n"},
    {"notepass", 0, "main thread reading msg: thread writing to msg\n"},
    {"parmatmul", 0, "duration: "},
};

TEST(ReadmeTryTable, HasARowForEachProgram) {
  std::set<std::string> inTable, inTests;
  for (const auto& [name, command] : tryCommands()) inTable.insert(name);
  for (const TryCase& row : tryCases) inTests.insert(row.name);
  EXPECT_EQ(inTable, inTests);
  std::set<std::string> listed;
  for (const demo::ProgramEntry& entry : demo::programList) listed.emplace(entry.name);
  EXPECT_EQ(inTable, listed) << "the table has a row for each program of programs.list";
}

class ReadmeTry : public harness::Table<TryCase> {};

// What a folder holds: each entry's path, with its size for a file.
std::map<std::string, std::uintmax_t> holding(const fs::path& folder) {
  std::map<std::string, std::uintmax_t> found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
    found[entry.path().string()] =
        entry.is_regular_file() && !entry.is_symlink() ? entry.file_size() : 0;
  return found;
}

// Pasted twice into one folder, as a reader might: the second run finds the files of the
// first and must neither fail on them nor stop to ask. A command that leaves the folder
// as it found it (twinproc's) would only run the same again: it is pasted once.
TEST_P(ReadmeTry, RunsAsWrittenInTheProgramsFolder) {
  const TryCase& row = GetParam();
  const std::map<std::string, std::string> commands = tryCommands();
  ASSERT_EQ(commands.count(row.name), 1u) << "README.md has no row for " << row.name;
  const std::string& command = commands.at(row.name);
  harness::linkPrograms(work());
  const std::map<std::string, std::uintmax_t> before = holding(work());
  for (int paste = 1; paste == 1 || (paste == 2 && holding(work()) != before); paste++) {
    SCOPED_TRACE("paste " + std::to_string(paste) + ": " + command);
    harness::Launch launch;
    launch.path = "/bin/sh";
    launch.argv = {"sh", "-c", command};
    launch.cwd = work();
    launch.timeout = 30s;
    harness::Result r = harness::run(launch);
    const std::string seen = r.out + r.err;
    EXPECT_TRUE(r.exited(row.status));
    EXPECT_THAT(seen, ::testing::HasSubstr(row.shows));
    for (const char* trouble : {"No such file", "not found", "cannot find", "replace "})
      EXPECT_THAT(seen, ::testing::Not(::testing::HasSubstr(trouble)));
  }
}

INSTANTIATE_TEST_SUITE_P(Root, ReadmeTry, ::testing::ValuesIn(tryCases), harness::RowName());

// The two install commands under "What you need": one names exactly the packages of the
// table (its first cells, as .ci/run reads them), the other exactly those whose "for"
// column names the tour.
TEST(ReadmePackages, InstallCommandsNameTheTable) {
  std::ifstream file(fs::path(HARNESS_SOURCE_DIR) / "README.md");
  std::multiset<std::string> inTable, forTour;
  std::vector<std::multiset<std::string>> commands;
  bool inside = false;
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("## ", 0) == 0) inside = line == "## What you need";
    if (!inside) continue;
    if (line.rfind("| `", 0) == 0) {
      const std::string package = line.substr(3, line.find('`', 3) - 3);
      inTable.insert(package);
      const size_t cell = line.find("| ", line.find('`', 3));
      std::istringstream uses(line.substr(cell + 2, line.find(" |", cell + 2) - cell - 2));
      for (std::string use; std::getline(uses, use, ',');)
        if (use == "tour" || use == " tour") forTour.insert(package);
    } else if (line.rfind("apt-get install ", 0) == 0) {
      std::istringstream words(line.substr(16));
      commands.emplace_back();
      for (std::string word; words >> word && word[0] != '#';)
        if (word[0] != '-') commands.back().insert(word);
    }
  }
  EXPECT_FALSE(forTour.empty());
  ASSERT_EQ(commands.size(), 2u) << "an install command for the tour, and one for everything";
  EXPECT_EQ(commands[0], forTour);
  EXPECT_EQ(commands[1], inTable);
}

// ---- Lines of code that the texts quote ------------------------------------------------

// A line of code that a text quotes, as `./tour --strace` names it: "from CALL, FILE:LINE".
struct SourceQuote {
  std::string where;  // the text and its line, for the messages
  std::string call;
  std::string file;  // relative to the project's root
  int line = 0;
};

// The texts: the READMEs, the manual pages and the programs' sources.
std::vector<fs::path> quotingTexts() {
  const fs::path source(HARNESS_SOURCE_DIR);
  std::vector<fs::path> texts = {source / "README.md", source / "bench" / "README.md"};
  for (const char* folder : {"basics", "files", "processes", "channels", "threads"})
    for (const fs::directory_entry& entry : fs::directory_iterator(source / folder)) {
      const std::string extension = entry.path().extension().string();
      if (entry.path().filename() == "README.md" || extension == ".1" || extension == ".cpp" ||
          extension == ".h")
        texts.push_back(entry.path());
    }
  return texts;
}

// Every FILE:LINE in the texts. One that is not in the form "from CALL, FILE:LINE" fails
// the test: it names no call that a test could look for.
std::vector<SourceQuote> sourceQuotes() {
  static const std::regex anyQuote(R"(\b([a-z]+/)?[a-z_]+\.(cpp|h):[0-9]+)");
  static const std::regex fromCall(
      R"(from ([A-Za-z_][A-Za-z_0-9]*),\s+([a-z]+/[a-z_]+\.(?:cpp|h)):([0-9]+))");
  std::vector<SourceQuote> found;
  for (const fs::path& text : quotingTexts()) {
    std::ifstream file(text);
    std::stringstream whole;
    whole << file.rdbuf();
    const std::string all = whole.str();
    std::set<size_t> named;  // where the FILE:LINE of each "from CALL, ..." starts
    for (std::sregex_iterator it(all.begin(), all.end(), fromCall), end; it != end; ++it) {
      const size_t at = static_cast<size_t>(it->position(2));
      const int number =
          1 + static_cast<int>(std::count(all.begin(), all.begin() + static_cast<long>(at), '\n'));
      found.push_back({text.filename().string() + ":" + std::to_string(number), (*it)[1], (*it)[2],
                       std::stoi((*it)[3])});
      named.insert(at);
    }
    for (std::sregex_iterator it(all.begin(), all.end(), anyQuote), end; it != end; ++it)
      EXPECT_EQ(named.count(static_cast<size_t>(it->position())), 1u)
          << text << " quotes " << it->str() << " without the call, as in \"from CALL, "
          << it->str() << "\"";
  }
  return found;
}

// Each quoted line holds the call that the text names.
TEST(ReadmeSourceQuotes, NameALineThatMakesTheCall) {
  const std::vector<SourceQuote> quotes = sourceQuotes();
  EXPECT_FALSE(quotes.empty()) << "the README quotes a line of the trace";
  for (const SourceQuote& q : quotes) {
    std::ifstream file(fs::path(HARNESS_SOURCE_DIR) / q.file);
    ASSERT_TRUE(file) << q.where << ": no file " << q.file;
    std::string line;
    for (int i = 0; i < q.line && std::getline(file, line); i++) {
    }
    EXPECT_THAT(line, ::testing::HasSubstr(q.call + "("))
        << q.where << ": " << q.file << ":" << q.line << " does not call " << q.call;
  }
}

class ReadmeSourceQuotesInTheTour : public tour::Test {};

// And ./tour --strace names that very line for that call, in the step of its program.
TEST_F(ReadmeSourceQuotesInTheTour, AreWhatTheTraceShows) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  std::map<std::string, std::string> traced;  // the tour's output, by step
  for (const SourceQuote& q : sourceQuotes()) {
    const std::string step = fs::path(q.file).stem().string();
    if (traced.count(step) == 0) {
      const harness::Result r = tour({"--strace", step});
      EXPECT_TRUE(r.exited(0)) << r.describe();
      traced[step] = r.out;
    }
    EXPECT_THAT(traced[step], ::testing::HasSubstr("from " + q.call + ", " + q.file + ":" +
                                                   std::to_string(q.line) + ":"))
        << q.where << ": ./tour --strace " << step << " shows no such line";
  }
}

}  // namespace
