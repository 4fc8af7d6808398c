// What the rows of a check said, in the learner's terms: each row's outcome read from its
// test program's output, the table of them, the summary and the verdict, and the JUnit
// file that course tools read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace labcheck {

enum class Outcome { Passed, Failed, Skipped };

struct RowResult {
  std::string name;  // the row's full GoogleTest name
  Outcome outcome = Outcome::Failed;
  std::vector<std::string> said{};  // what the row printed, GoogleTest's own lines left out
  std::string skipReason{};         // a skipped row's reason
  std::string conditions{};         // how the row describes itself, where that says more
                                    // than its name (GetParam() = …)
  bool ended = true;                // false: the test program ended inside the row
  double seconds = 0;
};

// The rows that a test program's output reports, in its order. A row the program ended
// inside (a crash, a kill) is a failed row with `ended` false.
std::vector<RowResult> readRows(std::string_view output);

// The lines of a failure as a learner reads them: GoogleTest's own wrapping of a check
// ("file:line: Failure", "Value of: …", "Actual: false (…)", "Expected: true") taken off,
// what the check itself said kept.
std::vector<std::string> learnerLines(const std::vector<std::string>& lines);

// The first lines of a ThreadSanitizer report (its log file's text): the warning, and the
// two accesses with the first frames of each, paths shortened to file names.
std::vector<std::string> raceLines(std::string_view report, size_t most = 14);

// One row of a check's table, as the learner sees it.
struct TableRow {
  std::string name;  // with " (ThreadSanitizer build)" for a row run against that build
  Outcome outcome = Outcome::Failed;
  std::vector<std::string> said{};
  std::string skipReason{};
};

// The table: "passed   NAME", "FAILED   NAME" with what the row said under it ("         | "
// before each line), "skipped  NAME (REASON)". Lines longer than `widest` bytes are cut.
std::string tableText(const std::vector<TableRow>& rows, size_t widest = 2000);

// What a check of one file found.
struct Verdict {
  std::string program;
  int passed = 0, failed = 0;
  std::map<std::string, int> skipped;  // by reason
  std::vector<std::string> problems;   // what kept rows from running: a build that failed
  // 0: every row ran and passed; 1: a row failed, a build failed, or no row ran at all;
  // 3: no row failed, but some were skipped, so the check could not judge all.
  int status() const;
  // "NAME: 68 rows passed, 0 failed", then a line for each reason rows were skipped:
  // "memory check not judged: 16 rows need root".
  std::vector<std::string> summary() const;
};
Verdict verdictOf(std::string_view program, const std::vector<TableRow>& rows,
                  const std::vector<std::string>& problems);

// The status of a check of several files: 1 if any file's is 1, else 3 if any file's is
// 3, else 0.
int statusOf(const std::vector<Verdict>& verdicts);

// The line for a skip reason, for `count` rows: what was not judged, and why.
std::string notJudged(const std::string& reason, int count);

// ---- JUnit ---------------------------------------------------------------------------

// The <testcase> elements of a GoogleTest XML report (--gtest_output=xml), each as it stands.
std::vector<std::string> testcasesOf(std::string_view xml);
// A <testcase> element with " (SUFFIX)" added to its name.
std::string renamed(std::string_view testcase, std::string_view suffix);
// A <testcase> element made for a row that left no report (its test program ended in it),
// or for a build that failed.
std::string madeTestcase(std::string_view classname, std::string_view name,
                         std::string_view failure);
// One JUnit file: a <testsuite> for each file checked, named after it, holding its
// testcases, with the counts course tools read.
struct Suite {
  std::string name;
  std::vector<std::string> testcases;
};
std::string junitFile(const std::vector<Suite>& suites);
// Text escaped for an XML attribute or element.
std::string xmlEscaped(std::string_view text);

}  // namespace labcheck
