// Which rows judge a learner's program: GoogleTest's filters as the engine reads them, the
// rows a listing names, the order rows start in, and the row table held to programs.list
// and to the test programs themselves, so that it cannot drift from them.
#include "rows.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using labcheck::filterPicks;
using Names = std::vector<std::string>;

struct FilterRow {
  const char* filter;
  const char* name;
  bool picked;
};
void PrintTo(const FilterRow& row, std::ostream* os) { *os << row.filter << " / " << row.name; }
class Filters : public ::testing::TestWithParam<FilterRow> {};

TEST_P(Filters, PickAsGoogleTestPicks) {
  EXPECT_EQ(filterPicks(GetParam().filter, GetParam().name), GetParam().picked);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, Filters,
    ::testing::Values(
        FilterRow{"Basics/Greeter.*", "Basics/Greeter.PrintsItsLine/noArguments", true},
        FilterRow{"Basics/Greeter.*", "Basics/GreeterX.Prints", false},
        FilterRow{"Basics/Greeter.*", "X/Basics/Greeter.Prints", false},  // anchored at the start
        FilterRow{"*/chantalk", "Channels/Exchange.Kill/chantalk", true},
        FilterRow{"*/chantalk", "Channels/Exchange.Kill/chantalk_x", false},  // and at the end
        FilterRow{"*/chantalk_*:*/chantalk", "Channels/E.F/chantalk_outputClosed", true},
        FilterRow{"*/chantalk_*:*/chantalk", "Channels/E.F/pairtalk_outputClosed", false},
        FilterRow{"Run/?", "Run/a", true}, FilterRow{"Run/?", "Run/ab", false},
        FilterRow{"A.*-*Limit", "A.underLimit", false},
        FilterRow{"A.*-*Limit", "A.noLimitHere", true}, FilterRow{"A.*:B.*-*x:*y", "B.ay", false},
        FilterRow{"A.*:B.*-*x:*y", "B.az", true},
        FilterRow{"-*y", "anything", true},  // no positive pattern: all
        FilterRow{"-*", "anything", false}, FilterRow{"**a**", "a", true},
        FilterRow{"*", "", true}),
    [](const auto& p) { return "row" + std::to_string(p.index); });

std::string slurp(const std::string& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Listing, NamesEachRowWholeWithoutItsParameter) {
  const Names rows =
      labcheck::listedRows(slurp(std::string(LABCHECK_FIXTURES) + "/rows/listing.txt"));
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows[0], "Worker.NegativeDimensionStoresZeroInEveryCell");
  EXPECT_EQ(rows[1], "Worker.WalkStopsBeforeTheCellNumberWouldWrap");
  EXPECT_EQ(rows[2], "Threads/Notepass.Run/noArguments");
  EXPECT_EQ(rows[11], "Threads/Notepass.Run/outputClosed");
}

TEST(Listing, PickedKeepsTheListingsOrder) {
  EXPECT_EQ(labcheck::picked({"b.x", "a.x", "b.y"}, "b.*"), (Names{"b.x", "b.y"}));
}

TEST(StartOrder, SlowPatternsFirstInTheirOrderThenTheRest) {
  const Names rows = {"T.a", "V.slow1", "C.edge", "T.b", "V.slow2"};
  EXPECT_EQ(labcheck::startOrder(rows, "C.* V.*"),
            (Names{"C.edge", "V.slow1", "V.slow2", "T.a", "T.b"}));
  EXPECT_EQ(labcheck::startOrder(rows, ""), rows);
  // A row two patterns match starts once.
  EXPECT_EQ(labcheck::startOrder({"V.x", "T.y"}, "V.* *.x"), (Names{"V.x", "T.y"}));
}

// programs.list: NAME FOLDER TITLE, one a line.
std::map<std::string, std::string> programsList() {
  std::map<std::string, std::string> folders;
  std::istringstream lines(slurp(std::string(LABCHECK_SOURCE_DIR) + "/programs.list"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] < 'a' || line[0] > 'z') continue;
    std::istringstream fields(line);
    std::string name, folder;
    fields >> name >> folder;
    folders[name] = folder;
  }
  return folders;
}

TEST(RowTable, HasAnEntryForEveryProgramOfTheListAndNoOther) {
  const auto folders = programsList();
  ASSERT_FALSE(folders.empty());
  for (const auto& [name, folder] : folders)
    EXPECT_NE(labcheck::rowsOf(name), nullptr) << name << " of programs.list has no rows";
  for (const labcheck::ProgramRows& entry : labcheck::rowTable())
    EXPECT_EQ(folders.count(std::string(entry.name)), 1u)
        << entry.name << " is not in programs.list";
}

// The rows a test program lists, from the build.
Names listOf(const std::string& test) {
  // The build's path may hold blanks: the shell gets it in single quotes.
  std::string quoted = "'";
  for (char c : test) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((quoted + " --gtest_list_tests").c_str(), "r"),
                                             ::pclose);
  std::string text;
  if (pipe)
    for (int c; (c = std::fgetc(pipe.get())) != EOF;) text += static_cast<char>(c);
  return labcheck::listedRows(text);
}

// Every row of each folder's test program judges exactly one thing: one program (as its
// rows, or as the rows compiled with its source), or the project's own library code. A
// row added, renamed or moved that the table does not place fails here.
TEST(RowTable, PlacesEveryRowOfTheTestProgramsOnce) {
  std::map<std::string, Names> byFolder;
  for (const auto& [name, folder] : programsList()) byFolder[folder].push_back(name);
  for (const auto& [folder, names] : byFolder) {
    const Names rows =
        listOf(std::string(LABCHECK_BUILD_DIR) + "/" + labcheck::testProgramOf(folder));
    EXPECT_FALSE(rows.empty()) << folder << "'s test program lists no rows";
    for (const std::string& row : rows) {
      Names claims;
      for (const std::string& name : names) {
        const labcheck::ProgramRows* entry = labcheck::rowsOf(name);
        if (entry == nullptr) continue;
        if (filterPicks(entry->rows, row)) claims.push_back(name);
        if (!entry->sourceRows.empty() && filterPicks(entry->sourceRows, row))
          claims.push_back(name + " (its source)");
      }
      if (filterPicks(labcheck::libraryRows, row)) claims.push_back("the library rows");
      EXPECT_EQ(claims.size(), 1u)
          << row << " of " << folder << " is claimed by " << ::testing::PrintToString(claims);
    }
  }
}

// The race rows are rows of the program; the names the source rows compile against are in
// that source.
TEST(RowTable, RaceRowsAndSourceNamesAgreeWithTheRows) {
  const auto folders = programsList();
  for (const labcheck::ProgramRows& entry : labcheck::rowTable()) {
    if (!entry.raceRows.empty()) {
      const Names rows = listOf(std::string(LABCHECK_BUILD_DIR) + "/" +
                                labcheck::testProgramOf(folders.at(std::string(entry.name))));
      const Names race = labcheck::picked(rows, entry.raceRows);
      EXPECT_FALSE(race.empty()) << entry.name;
      for (const std::string& row : race) EXPECT_TRUE(filterPicks(entry.rows, row)) << row;
    }
    if (!entry.sourceNames.empty()) {
      const std::string source =
          slurp(std::string(LABCHECK_SOURCE_DIR) + "/" + std::string(entry.sourceFile));
      std::istringstream names{std::string(entry.sourceNames)};
      for (std::string name; names >> name;)
        EXPECT_NE(source.find(name), std::string::npos) << name << " in " << entry.sourceFile;
    }
  }
}

}  // namespace
