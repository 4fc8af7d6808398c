#include "results.h"

#include <cstdlib>
#include <regex>
#include <sstream>

namespace labcheck {

namespace {

// The lines of a text, each cut after `widest` bytes: a program that flooded its output can
// leave a line of megabytes, which no table shows whole (and regular expressions recurse
// over).
std::vector<std::string> linesOf(std::string_view text, size_t widest = 2001) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    lines.emplace_back(line.substr(0, widest));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// "NAME (12 ms)" or "NAME, where GetParam() = TEXT (12 ms)": the name, the text and the time.
void readEnd(std::string_view rest, RowResult& row) {
  const size_t open = rest.rfind(" (");
  if (open != std::string_view::npos && rest.substr(rest.size() - 4) == " ms)")
    row.seconds = std::atof(std::string(rest.substr(open + 2)).c_str()) / 1000.0;
  const std::string_view head = rest.substr(0, open);
  const size_t where = head.find(", where GetParam() = ");
  if (where == std::string_view::npos) return;
  const std::string_view described = head.substr(where + 21);
  // Said only when it says more than the row's own name, its last part.
  const std::string_view last = std::string_view(row.name).substr(row.name.rfind('/') + 1);
  if (described != last) row.conditions = std::string(described);
}

}  // namespace

std::vector<RowResult> readRows(std::string_view output) {
  std::vector<RowResult> rows;
  std::optional<RowResult> open;
  bool skipText = false;
  for (const std::string& line : linesOf(output)) {
    if (startsWith(line, "[ RUN      ] ")) {
      if (open) {  // a row that never ended, then another: keep both
        open->ended = false;
        rows.push_back(*open);
      }
      open = RowResult{.name = line.substr(13)};
      skipText = false;
      continue;
    }
    if (!open) continue;
    const bool passed = startsWith(line, "[       OK ] ");
    const bool skipped = startsWith(line, "[  SKIPPED ] ");
    const bool failed = startsWith(line, "[  FAILED  ] ");
    if ((passed || skipped || failed) && startsWith(line.substr(13), open->name)) {
      open->outcome = passed ? Outcome::Passed : skipped ? Outcome::Skipped : Outcome::Failed;
      readEnd(std::string_view(line).substr(13 + open->name.size()), *open);
      rows.push_back(*open);
      open.reset();
      continue;
    }
    static const std::regex skipLine(R"(^.*:[0-9]+: Skipped$)");
    if (std::regex_match(line, skipLine)) {
      skipText = true;
      continue;
    }
    if (skipText) {
      if (!open->skipReason.empty()) open->skipReason += ' ';
      open->skipReason += line;
      continue;
    }
    open->said.push_back(line);
  }
  if (open) {
    open->ended = false;
    rows.push_back(*open);
  }
  return rows;
}

std::vector<std::string> learnerLines(const std::vector<std::string>& lines) {
  static const std::regex failureLine(R"(^.*:[0-9]+: (Failure|Skipped)$)");
  static const std::regex sourcePlace(R"(^/[^ :]+\.(cpp|h):[0-9]+: )");
  std::vector<std::string> kept;
  bool inActual = false;
  for (const std::string& line : lines) {
    if (std::regex_match(line, failureLine) || startsWith(line, "Value of: ") ||
        line == "  Actual: true" || line == "Expected: false")
      continue;
    if (startsWith(line, "  Actual: false (")) {
      kept.push_back(line.substr(17));
      inActual = true;
      continue;
    }
    if (line == "  Actual: false") continue;
    if (line == "Expected: true") {
      if (inActual && !kept.empty() && !kept.back().empty() && kept.back().back() == ')')
        kept.back().pop_back();
      inActual = false;
      continue;
    }
    kept.push_back(std::regex_replace(line, sourcePlace, ""));
  }
  return kept;
}

std::vector<std::string> raceLines(std::string_view report, size_t most) {
  static const std::regex pid(R"( \(pid=[0-9]+\))");
  static const std::regex module(R"( \([^ ()]+\+0x[0-9a-f]+\))");
  // A path (blanks and all) up to its file's name and line: " /a b/c.cpp:8" is " c.cpp:8".
  static const std::regex path(R"( /[^:]*/([^/:]+:[0-9]+))");
  std::vector<std::string> kept;
  std::string summary;
  bool started = false;
  for (std::string line : linesOf(report)) {
    if (!started && line.find("WARNING: ThreadSanitizer:") == std::string::npos) continue;
    started = true;
    if (line.empty() || line.find_first_not_of('=') == std::string::npos) continue;
    if (line.find("<null>") != std::string::npos || line.find("libtsan") != std::string::npos)
      continue;
    line = std::regex_replace(line, pid, "");
    line = std::regex_replace(line, module, "");
    line = std::regex_replace(line, path, " $1");
    if (startsWith(line, "SUMMARY: ")) {
      summary = line;
      break;
    }
    if (kept.size() < most) kept.push_back(line);
  }
  if (!summary.empty()) kept.push_back(summary);
  return kept;
}

std::string tableText(const std::vector<TableRow>& rows, size_t widest) {
  constexpr size_t mostLines = 80;
  std::string text;
  for (const TableRow& row : rows) {
    switch (row.outcome) {
      case Outcome::Passed:
        text += "passed   " + row.name + "\n";
        break;
      case Outcome::Skipped:
        text += "skipped  " + row.name;
        if (!row.skipReason.empty()) text += " (" + row.skipReason + ")";
        text += "\n";
        break;
      case Outcome::Failed: {
        text += "FAILED   " + row.name + "\n";
        size_t shown = 0;
        for (const std::string& line : row.said) {
          if (shown++ == mostLines) {
            text +=
                "         | ... (" + std::to_string(row.said.size() - mostLines) + " more lines)\n";
            break;
          }
          if (line.size() > widest)
            text += "         | " + line.substr(0, widest) + "... (cut: the line holds more than " +
                    std::to_string(widest) + " bytes)\n";
          else
            text += "         | " + line + "\n";
        }
        break;
      }
    }
  }
  return text;
}

int Verdict::status() const {
  // 3 for not judged: rows that could not run here, and no failure. A check that ran no
  // row at all judged nothing, and is no pass.
  if (!problems.empty() || failed > 0) return 1;
  if (!skipped.empty()) return 3;
  return passed == 0 ? 1 : 0;
}

int statusOf(const std::vector<Verdict>& verdicts) {
  int status = 0;
  for (const Verdict& v : verdicts) {
    const int s = v.status();
    if (s == 1 || (s == 3 && status == 0)) status = s;
  }
  return status;
}

std::string notJudged(const std::string& reason, int count) {
  struct Known {
    std::string_view reason, what, why;
  };
  static const Known known[] = {
      {"making a memory cgroup needs root", "memory check", "need root"},
  };
  const std::string rows = std::to_string(count) + (count == 1 ? " row" : " rows");
  for (const Known& k : known)
    if (reason == k.reason) {
      std::string why(k.why);
      if (count == 1 && why == "need root") why = "needs root";
      return std::string(k.what) + " not judged: " + rows + " " + why;
    }
  return "not judged: " + rows + " skipped (" + reason + ")";
}

Verdict verdictOf(std::string_view program, const std::vector<TableRow>& rows,
                  const std::vector<std::string>& problems) {
  Verdict v;
  v.program = std::string(program);
  v.problems = problems;
  for (const TableRow& row : rows) {
    if (row.outcome == Outcome::Passed) v.passed++;
    if (row.outcome == Outcome::Failed) v.failed++;
    if (row.outcome == Outcome::Skipped) v.skipped[row.skipReason]++;
  }
  return v;
}

std::vector<std::string> Verdict::summary() const {
  std::vector<std::string> lines = {program + ": " + std::to_string(passed) +
                                    (passed == 1 ? " row passed, " : " rows passed, ") +
                                    std::to_string(failed) + " failed"};
  for (const auto& [reason, count] : skipped) lines.push_back(notJudged(reason, count));
  return lines;
}

// ---- JUnit ---------------------------------------------------------------------------

std::string xmlEscaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // XML 1.0 allows no control character but tab, newline and carriage return.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
          out += "?";
        else
          out += c;
    }
  }
  return out;
}

std::vector<std::string> testcasesOf(std::string_view xml) {
  std::vector<std::string> cases;
  size_t at = 0;
  while ((at = xml.find("<testcase ", at)) != std::string_view::npos) {
    const size_t tagEnd = xml.find('>', at);
    if (tagEnd == std::string_view::npos) break;
    size_t end = tagEnd + 1;
    if (xml[tagEnd - 1] != '/') {
      const size_t close = xml.find("</testcase>", tagEnd);
      if (close == std::string_view::npos) break;
      end = close + 11;
    }
    cases.emplace_back(xml.substr(at, end - at));
    at = end;
  }
  return cases;
}

std::string renamed(std::string_view testcase, std::string_view suffix) {
  std::string text(testcase);
  const size_t name = text.find(" name=\"");
  if (name == std::string::npos) return text;
  const size_t close = text.find('"', name + 7);
  if (close == std::string::npos) return text;
  text.insert(close, " (" + xmlEscaped(suffix) + ")");
  return text;
}

std::string madeTestcase(std::string_view classname, std::string_view name,
                         std::string_view failure) {
  // The text as character data: "]]>" would end it, so it is split there.
  std::string data;
  for (size_t i = 0; i < failure.size(); i++) {
    if (failure.substr(i, 3) == "]]>") {
      data += "]]]]><![CDATA[>";
      i += 2;
    } else {
      data += failure[i];
    }
  }
  return "<testcase name=\"" + xmlEscaped(name) + "\" status=\"run\" result=\"completed\" " +
         "time=\"0\" classname=\"" + xmlEscaped(classname) + "\">\n      <failure message=\"" +
         xmlEscaped(failure) + "\" type=\"\"><![CDATA[" + data + "]]></failure>\n    </testcase>";
}

std::string junitFile(const std::vector<Suite>& suites) {
  auto count = [](const Suite& suite, std::string_view what) {
    int n = 0;
    for (const std::string& testcase : suite.testcases)
      if (testcase.find(what) != std::string::npos) n++;
    return n;
  };
  int tests = 0, failures = 0, skipped = 0;
  std::string body;
  for (const Suite& suite : suites) {
    const int t = static_cast<int>(suite.testcases.size());
    const int f = count(suite, "<failure");
    const int s = count(suite, "<skipped");
    tests += t;
    failures += f;
    skipped += s;
    body += "  <testsuite name=\"" + xmlEscaped(suite.name) + "\" tests=\"" + std::to_string(t) +
            "\" failures=\"" + std::to_string(f) + "\" skipped=\"" + std::to_string(s) +
            "\" errors=\"0\">\n";
    for (const std::string& testcase : suite.testcases) body += "    " + testcase + "\n";
    body += "  </testsuite>\n";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"lab check\" tests=\"" +
         std::to_string(tests) + "\" failures=\"" + std::to_string(failures) + "\" skipped=\"" +
         std::to_string(skipped) + "\" errors=\"0\">\n" + body + "</testsuites>\n";
}

}  // namespace labcheck
