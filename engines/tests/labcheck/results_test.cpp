// What the rows of a check said, read from test programs' output recorded from real runs
// (fixtures/rows, fixtures/race.log; fixtures/record.sh records them again): each row's
// outcome and words in the learner's terms, the table, the verdict and its status, and
// the JUnit file.
#include "results.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using labcheck::Outcome;
using labcheck::RowResult;
using labcheck::TableRow;
using Lines = std::vector<std::string>;

// Reads a whole file of LABCHECK_FIXTURES as one string. A file that cannot be opened gives an
// empty string and no error of its own, so a wrong name shows only in what the test then expects
// of the text.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(LABCHECK_FIXTURES) + "/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ReadRows, APassedRow) {
  const std::vector<RowResult> rows = labcheck::readRows(fixture("rows/passed.txt"));
  // ASSERT leaves the test when the count is wrong; with EXPECT the test would go on to index
  // rows[0] in a vector that may be empty.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "Basics/Greeter.PrintsItsLine/noArguments");
  EXPECT_EQ(rows[0].outcome, Outcome::Passed);
  EXPECT_TRUE(rows[0].ended);
  EXPECT_TRUE(rows[0].said.empty());
}

TEST(ReadRows, AFailedRowWithWhatTheCheckSaid) {
  const std::vector<RowResult> rows = labcheck::readRows(fixture("rows/failed.txt"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].outcome, Outcome::Failed);
  EXPECT_TRUE(rows[0].ended);
  EXPECT_EQ(rows[0].seconds, 0.021);
  // Its parameter says no more than its name.
  EXPECT_EQ(rows[0].conditions, "");
  EXPECT_EQ(
      labcheck::learnerLines(rows[0].said),
      (Lines{"the run differs:", "  standard output: expected is equal to \"hello world \\n\"",
             "    got \"\\n\""}));
}

TEST(ReadRows, ASkippedRowWithItsReason) {
  const std::vector<RowResult> rows = labcheck::readRows(fixture("rows/skipped.txt"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].outcome, Outcome::Skipped);
  EXPECT_EQ(rows[0].skipReason, "making a memory cgroup needs root");
}

TEST(ReadRows, ARowTheTestProgramEndedInIsAFailure) {
  const std::vector<RowResult> rows = labcheck::readRows(fixture("rows/ended.txt"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "Worker.EndsTheTestProgram");
  EXPECT_EQ(rows[0].outcome, Outcome::Failed);
  // The outcome alone would not tell this row from one whose check failed: both are Failed, and
  // only ended being false says that the program stopped inside the row.
  EXPECT_FALSE(rows[0].ended);
}

TEST(ReadRows, ARowThatDescribesItselfKeepsItsDescription) {
  const std::vector<RowResult> rows = labcheck::readRows(
      "[ RUN      ] Files/StreamwriteFails.Reports/secondWrite\n"
      "[  FAILED  ] Files/StreamwriteFails.Reports/secondWrite, where GetParam() = here the 2nd "
      "fprintf to out fails with ENOSPC (injected) (4 ms)\n"
      "[ RUN      ] A.B\n"
      "some text\n"
      "[       OK ] A.B (0 ms)\n"
      "[  FAILED  ] Files/StreamwriteFails.Reports/secondWrite, where GetParam() = x\n");
  // Three result lines make two rows, since the last one has no RUN line before it. Its "= x" must
  // not replace the first row's description either, which the next expectation would show.
  ASSERT_EQ(rows.size(), 2u);
  // Only the last parenthesis, the time, is taken off the line; "(injected)" belongs to the
  // description and stays.
  EXPECT_EQ(rows[0].conditions, "here the 2nd fprintf to out fails with ENOSPC (injected)");
  // The comparison is exact. 4 divided by 1000.0 gives the double nearest to 0.004, which is the
  // literal's value too, while another way of scaling could miss it by the last bit.
  EXPECT_EQ(rows[0].seconds, 0.004);
  // What a passing row printed is kept, but the summary at the end belongs to no row.
  EXPECT_EQ(rows[1].said, (Lines{"some text"}));
  // The FAILED line that follows this row names another one, so it must not change the outcome of
  // the row read last.
  EXPECT_EQ(rows[1].outcome, Outcome::Passed);
}

// A program that flooded its output leaves lines of megabytes: each is kept cut.
TEST(ReadRows, ALineOfMegabytesIsKeptCut) {
  const std::string output = "[ RUN      ] A.floods\n" + std::string(3 << 20, 'x') +
                             "\n/s/t.cpp:9: Failure\n[  FAILED  ] A.floods (9 ms)\n";
  const std::vector<RowResult> rows = labcheck::readRows(output);
  ASSERT_EQ(rows.size(), 1u);
  // The flood and the "Failure" line are the two; the RUN and FAILED lines around them are not
  // part of what the row said.
  ASSERT_EQ(rows[0].said.size(), 2u);
  // Of 3 * 2^20 = 3145728 bytes, 2001 are kept, with no mark of the cut in the line itself. The
  // words that tell a learner of a cut are added by tableText.
  EXPECT_EQ(rows[0].said[0], std::string(2001, 'x'));
  EXPECT_EQ(labcheck::learnerLines(rows[0].said), (Lines{std::string(2001, 'x')}));
}

// One failure as GoogleTest prints it, and the lines that should be left of it. The name becomes
// part of the test's name, so it must be unique in the table and hold no blanks or dashes.
struct LearnerRow {
  const char* name;
  Lines given, kept;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace.
// Without it a failing row would be printed as the bytes of the struct.
void PrintTo(const LearnerRow& row, std::ostream* os) { *os << row.name; }
class LearnerLines : public ::testing::TestWithParam<LearnerRow> {};

TEST_P(LearnerLines, LeaveOutGoogleTestsWrapping) {
  EXPECT_EQ(labcheck::learnerLines(GetParam().given), GetParam().kept);
}

// In the first row six lines become three: the place, "Value of" and "Expected" go, "  Actual:
// false (" is cut from the front of the message, and its closing parenthesis from the end of "got
// signal 9)" two lines further down. An "Actual" line without a message goes whole, while text
// after "Expected: false" is the check's own and stays. Of an equality only the place goes,
// because its values are what the learner needs.
INSTANTIATE_TEST_SUITE_P(
    Failures, LearnerLines,
    ::testing::Values(
        LearnerRow{"expectTrueOfAnOutcome",
                   {"/src/t.cpp:19: Failure", "Value of: harness::outcomeIs(r, out, err, 0)",
                    "  Actual: false (the run differs:", "  status: expected exit 0",
                    "    got signal 9)", "Expected: true"},
                   {"the run differs:", "  status: expected exit 0", "    got signal 9"}},
        LearnerRow{"expectFalseWithAMessage",
                   {"/src/t.cpp:7: Failure", "Value of: WIFSIGNALED(r.status)", "  Actual: true",
                    "Expected: false", "signal 9"},
                   {"signal 9"}},
        LearnerRow{"anEqualityKeepsItsValues",
                   {"/src/t.cpp:90: Failure", "Expected equality of these values:", "  m.C[i]",
                    "    Which is: 1.5", "worker 0, cell 3"},
                   {"Expected equality of these values:", "  m.C[i]", "    Which is: 1.5",
                    "worker 0, cell 3"}},
        LearnerRow{"aTraceLosesTheTestsPlace",
                   {"Google Test trace:", "/src/t.cpp:120: size 7 in /sys/x"},
                   {"Google Test trace:", "size 7 in /sys/x"}},
        // A parenthesis of the check's own text stays.
        LearnerRow{"aClosingParenthesisOfItsOwn",
                   {"  Actual: false (cut (there))", "Expected: true"},
                   {"cut (there)"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RaceLines, TheWarningTheTwoAccessesAndTheSummary) {
  // The address and the thread's id are those of the recorded run, so a new race.log may need new
  // values here. Frames keep the numbers of the report: the one under the thread's creation is #1
  // although no #0 is shown.
  EXPECT_EQ(
      labcheck::raceLines(fixture("race.log")),
      (Lines{"WARNING: ThreadSanitizer: data race",
             "  Read of size 4 at 0x55790d3a706c by main thread:", "    #0 main race.cpp:8",
             "  Previous write of size 4 at 0x55790d3a706c by thread T1:",
             "    #0 task1(void*) race.cpp:4",
             "  Location is global 'shared' of size 4 at 0x55790d3a706c",
             "  Thread T1 (tid=26998, finished) created by main thread at:",
             "    #1 main race.cpp:7", "SUMMARY: ThreadSanitizer: data race race.cpp:8 in main"}));
  // The limit does not count the summary: 2 + 1 = 3 lines, where the call without a limit gives 8
  // + 1.
  EXPECT_EQ(labcheck::raceLines(fixture("race.log"), 2).size(), 3u) << "two lines and the summary";
  EXPECT_TRUE(labcheck::raceLines("no report here\n").empty());
}

TEST(Table, EachRowOnALineWhatAFailedOneSaidUnderIt) {
  const std::vector<TableRow> rows = {
      {.name = "A.passes", .outcome = Outcome::Passed},
      {.name = "A.fails", .outcome = Outcome::Failed, .said = {"one", "two"}},
      {.name = "A.skips", .outcome = Outcome::Skipped, .skipReason = "needs root"},
      {.name = "A.skipsSilently", .outcome = Outcome::Skipped}};
  // Outcomes are padded to nine columns, and the lines under a failed row are indented by the same
  // nine, so the bars stand under the names. A skipped row without a reason gets no empty
  // parentheses.
  EXPECT_EQ(labcheck::tableText(rows),
            "passed   A.passes\n"
            "FAILED   A.fails\n"
            "         | one\n"
            "         | two\n"
            "skipped  A.skips (needs root)\n"
            "skipped  A.skipsSilently\n");
}

TEST(Table, LongLinesAndManyLinesAreCut) {
  TableRow flood{.name = "A.floods", .outcome = Outcome::Failed, .said = {std::string(12, 'x')}};
  EXPECT_EQ(
      labcheck::tableText({flood}, 10),
      "FAILED   A.floods\n         | xxxxxxxxxx... (cut: the line holds more than 10 bytes)\n");
  // With no limit given, 80 lines of a row are shown and the other 85 - 80 = 5 are only counted.
  TableRow many{.name = "A.many", .outcome = Outcome::Failed, .said = Lines(85, "l")};
  const std::string text = labcheck::tableText({many});
  EXPECT_NE(text.find("         | ... (5 more lines)\n"), std::string::npos) << text;
  // One line for the row, 80 for what it said and one for the count of the rest make 82.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 82);
}

// The outcomes are turned into rows by the test. The problems are failures that belong to no row,
// such as a build that failed, and reach verdictOf beside the rows.
struct VerdictRow {
  const char* name;
  std::vector<Outcome> outcomes;
  Lines problems;
  int status;
  Lines summary;
};
void PrintTo(const VerdictRow& row, std::ostream* os) { *os << row.name; }
class Verdicts : public ::testing::TestWithParam<VerdictRow> {};

TEST_P(Verdicts, StatusAndSummary) {
  const VerdictRow& c = GetParam();
  std::vector<TableRow> rows;
  // The reason is the one that notJudged knows, so the summaries below can expect its short form,
  // "needs root".
  for (Outcome o : c.outcomes)
    rows.push_back(
        {.name = "r",
         .outcome = o,
         .skipReason = o == Outcome::Skipped ? "making a memory cgroup needs root" : ""});
  const labcheck::Verdict v = labcheck::verdictOf("parmatmul", rows, c.problems);
  EXPECT_EQ(v.status(), c.status);
  EXPECT_EQ(v.summary(), c.summary);
}

const auto P = Outcome::Passed;
const auto F = Outcome::Failed;
const auto S = Outcome::Skipped;

// An empty check has status 1, so running nothing never counts as passing. A problem gives 1 even
// when each row passed, and the summary's counts do not show it. A failure outranks a skipped row:
// {P, F, S} gives 1, though its summary still says what was not judged.
INSTANTIATE_TEST_SUITE_P(
    Checks, Verdicts,
    ::testing::Values(
        VerdictRow{"allPassed", {P, P, P}, {}, 0, {"parmatmul: 3 rows passed, 0 failed"}},
        VerdictRow{"oneFailed", {P, F, P}, {}, 1, {"parmatmul: 2 rows passed, 1 failed"}},
        VerdictRow{"noRowPassed", {}, {}, 1, {"parmatmul: 0 rows passed, 0 failed"}},
        VerdictRow{
            "skippedOnly",
            {S},
            {},
            3,
            {"parmatmul: 0 rows passed, 0 failed", "memory check not judged: 1 row needs root"}},
        // Not judged: neither passed (0) nor failed (1).
        VerdictRow{
            "someNotJudged",
            {P, P, S, S},
            {},
            3,
            {"parmatmul: 2 rows passed, 0 failed", "memory check not judged: 2 rows need root"}},
        VerdictRow{
            "failedAndNotJudged",
            {P, F, S},
            {},
            1,
            {"parmatmul: 1 row passed, 1 failed", "memory check not judged: 1 row needs root"}},
        VerdictRow{"aBuildThatFailed",
                   {P, P},
                   {"does not build into the worker rows"},
                   1,
                   {"parmatmul: 2 rows passed, 0 failed"}}),
    [](const auto& p) { return std::string(p.param.name); });

// Several files: a failed one makes the check fail, whatever the others; one not judged
// makes it not judged, unless another failed.
TEST(SeveralFiles, TheWorstVerdictStands) {
  const auto verdict = [](std::vector<Outcome> outcomes) {
    std::vector<TableRow> rows;
    for (Outcome o : outcomes)
      rows.push_back({.name = "r", .outcome = o, .skipReason = "needs root"});
    return labcheck::verdictOf("greeter", rows, {});
  };
  const labcheck::Verdict passed = verdict({P}), failed = verdict({F}), notJudged = verdict({P, S});
  EXPECT_EQ(labcheck::statusOf({passed, passed}), 0);
  EXPECT_EQ(labcheck::statusOf({passed, notJudged}), 3);
  // The worst status is not the highest number: 3 (not judged) gives way to 1 (failed), so taking
  // the maximum would be wrong. The next line swaps the two to show that their order does not
  // matter.
  EXPECT_EQ(labcheck::statusOf({notJudged, failed}), 1);
  EXPECT_EQ(labcheck::statusOf({failed, notJudged}), 1);
  EXPECT_EQ(labcheck::statusOf({failed, passed}), 1);
}

TEST(NotJudged, AnUnknownReasonIsSaidAsItStands) {
  // A known reason is reworded and names the check it concerns; another is quoted in parentheses
  // after the count of skipped rows.
  EXPECT_EQ(labcheck::notJudged("valgrind is not installed", 4),
            "not judged: 4 rows skipped (valgrind is not installed)");
  EXPECT_EQ(labcheck::notJudged("making a memory cgroup needs root", 16),
            "memory check not judged: 16 rows need root");
}

TEST(Junit, TestcasesAsGoogleTestWroteThem) {
  const std::vector<std::string> cases = labcheck::testcasesOf(fixture("rows/failed.xml"));
  ASSERT_EQ(cases.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this asks whether the text
  // begins with the element.
  EXPECT_EQ(cases[0].rfind("<testcase name=\"PrintsItsLine/noArguments\"", 0), 0u) << cases[0];
  EXPECT_NE(cases[0].find("<failure message="), std::string::npos);
  // "</testcase>" has 11 characters: the element is taken whole, up to and including its closing
  // tag.
  EXPECT_EQ(cases[0].substr(cases[0].size() - 11), "</testcase>");
  // Elements that close themselves end at "/>", with or without a blank before it, and the one
  // must not run on into the next.
  EXPECT_EQ(labcheck::testcasesOf("<testsuite><testcase name=\"a\" /><testcase name=\"b\"/>"),
            (Lines{"<testcase name=\"a\" />", "<testcase name=\"b\"/>"}));
}

TEST(Junit, ARaceRowIsNamedApart) {
  // The label goes inside the name's quotes. The classname attribute, which also contains the
  // letters "name=", stays as it was.
  EXPECT_EQ(
      labcheck::renamed("<testcase name=\"Run/x\" classname=\"T\" />", "ThreadSanitizer build"),
      "<testcase name=\"Run/x (ThreadSanitizer build)\" classname=\"T\" />");
}

TEST(Junit, AMadeTestcaseEscapesItsText) {
  const std::string made = labcheck::madeTestcase("Worker", "x<y", "a \"b\" ]]> c");
  EXPECT_NE(made.find("name=\"x&lt;y\""), std::string::npos) << made;
  EXPECT_NE(made.find("message=\"a &quot;b&quot; ]]&gt; c\""), std::string::npos) << made;
  // A CDATA section ends at the first "]]>", so that sequence is split over two sections: the
  // first ends after "]]" and the second begins with ">". A reader joins them to the text as
  // given. Quotes need no escape here, unlike in the message attribute.
  EXPECT_NE(made.find("<![CDATA[a \"b\" ]]]]><![CDATA[> c]]>"), std::string::npos) << made;
}

TEST(Junit, OneFileWithASuiteForEachFileAndItsCounts) {
  // No counts are passed in: they come from the testcases' own text, where a failure or skipped
  // element marks the outcome. The totals add up the suites: 2 + 1 = 3 tests, 1 failure, 1
  // skipped.
  const std::string xml = labcheck::junitFile(
      {{"a.cpp as greeter",
        {"<testcase name=\"x\" />", "<testcase name=\"y\"><failure/></testcase>"}},
       {"b.cpp as greeter", {"<testcase name=\"z\"><skipped/></testcase>"}}});
  EXPECT_NE(xml.find("<testsuites name=\"lab check\" tests=\"3\" failures=\"1\" skipped=\"1\""),
            std::string::npos)
      << xml;
  EXPECT_NE(
      xml.find("<testsuite name=\"a.cpp as greeter\" tests=\"2\" failures=\"1\" skipped=\"0\""),
      std::string::npos)
      << xml;
  EXPECT_NE(
      xml.find("<testsuite name=\"b.cpp as greeter\" tests=\"1\" failures=\"0\" skipped=\"1\""),
      std::string::npos)
      << xml;
  // XML 1.0 cannot hold the character 1 even as a reference, so it is replaced, not escaped; left
  // in, it would make the whole file unreadable to a parser.
  EXPECT_EQ(labcheck::xmlEscaped("a&b\x01"), "a&amp;b?");
}

}  // namespace
