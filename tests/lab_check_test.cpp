// ./lab check, run as a learner runs it: the project's own source of each program passes
// its rows, a copy with one planted fault in each group fails, naming a failing row, and a
// file that does not compile shows the compiler's messages.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "lab_run.h"
#include "programs_list.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using LabTest = lab::Test;

// ./lab check: the project's own source passes; a copy with a planted fault (the first
// line holding `line` replaced by `to`) fails, with a row of the group named FAILED.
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
    const size_t start = text.rfind('\n', at) + 1;
    if (*row.to == '\0')
      text.erase(start, text.find('\n', at) + 1 - start);
    else
      text.replace(at, std::string(row.line).size(), row.to);
  }
  writeFile("mine.cpp", text);
  harness::Result r = lab({"check", row.name, "mine.cpp"}, 900s);
  if (row.line == nullptr) {
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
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
