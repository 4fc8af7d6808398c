#include "rows.h"

#include <sstream>

namespace labcheck {

const std::vector<ProgramRows>& rowTable() {
  static const std::vector<ProgramRows> table = {
      {.name = "greeter", .rows = "Basics/Greeter.*"},
      {.name = "lineecho", .rows = "Basics/LineechoPieces.*:Basics/LineechoBroken.*:Lineecho.*"},
      {.name = "arglist", .rows = "*/arglist_*"},
      {.name = "argmean", .rows = "*/argmean_*:Basics/Argmean.*"},
      {.name = "rawwrite", .rows = "Files/Rawwrite*"},
      {.name = "streamwrite", .rows = "Files/Streamwrite*"},
      {.name = "twinproc",
       .rows = "*Twinproc*",
       .slow = "Processes/TwinprocEnds.* Processes/TwinprocFailures.*"},
      {.name = "unpackrun", .rows = "*Unpackrun*"},
      {.name = "filesort", .rows = "*Filesort*"},
      {.name = "chantalk", .rows = "*/chantalk_*:*/chantalk"},
      {.name = "pairtalk", .rows = "*/pairtalk_*:*/pairtalk"},
      {.name = "sortfeed", .rows = "*Sortfeed*"},
      {.name = "notepass", .rows = "Threads/Notepass.*", .raceRows = "Threads/Notepass.*"},
      {.name = "parmatmul",
       .rows = "Threads/Parmatmul*:ParmatmulTiming.*",
       .slow = "*Valgrind*/hugePageBlocks *CgroupEdge*/limit1GiB* *Valgrind* *CgroupEdge*",
       .raceRows = "Threads/Parmatmul.Run/*:Threads/ParmatmulWorkers.*",
       .sourceTarget = "threads_test",
       .sourceFile = "threads/tests/parmatmul_task_test.cpp",
       .sourceRows = "Parmatmul/*:Worker.*",
       .sourceNames = "ThreadInfo task2 th size nbThreads A B C index",
       .productTarget = "parmatmul_product",
       .productProgram = "parmatmul-product"},
  };
  return table;
}

const ProgramRows* rowsOf(std::string_view name) {
  for (const ProgramRows& entry : rowTable())
    if (entry.name == name) return &entry;
  return nullptr;
}

std::string testProgramOf(std::string_view folder) {
  return std::string(folder) + "/" + std::string(folder) + "_test";
}

namespace {

// Whether `pattern` ('*' and '?') matches the whole of `name`.
bool globMatches(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      p++;
      n++;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') p++;
  return p == pattern.size();
}

bool anyMatches(std::string_view patterns, std::string_view name) {
  while (true) {
    const size_t colon = patterns.find(':');
    if (globMatches(patterns.substr(0, colon), name)) return true;
    if (colon == std::string_view::npos) return false;
    patterns.remove_prefix(colon + 1);
  }
}

}  // namespace

bool filterPicks(std::string_view filter, std::string_view name) {
  const size_t dash = filter.find('-');
  std::string_view positive = filter.substr(0, dash);
  const std::string_view negative =
      dash == std::string_view::npos ? std::string_view() : filter.substr(dash + 1);
  if (positive.empty()) positive = "*";
  return anyMatches(positive, name) && (negative.empty() || !anyMatches(negative, name));
}

std::vector<std::string> listedRows(std::string_view listing) {
  std::vector<std::string> rows;
  std::string suite;
  std::istringstream in{std::string(listing)};
  for (std::string line; std::getline(in, line);) {
    const std::string bare = line.substr(0, line.find("  #"));  // "  # GetParam() = …"
    if (bare.rfind("  ", 0) == 0) {
      const size_t start = bare.find_first_not_of(' ');
      const size_t end = bare.find_last_not_of(' ');
      if (!suite.empty() && start != std::string::npos)
        rows.push_back(suite + bare.substr(start, end - start + 1));
    } else if (!bare.empty() && bare.back() == '.' && bare.find(' ') == std::string::npos) {
      suite = bare;
    } else {
      suite.clear();  // a line of another kind ("Running main() from …")
    }
  }
  return rows;
}

std::vector<std::string> picked(const std::vector<std::string>& rows, std::string_view filter) {
  std::vector<std::string> chosen;
  for (const std::string& row : rows)
    if (filterPicks(filter, row)) chosen.push_back(row);
  return chosen;
}

std::vector<std::string> startOrder(const std::vector<std::string>& rows, std::string_view slow) {
  std::vector<std::string> patterns;
  std::istringstream words{std::string(slow)};
  for (std::string word; words >> word;) patterns.push_back(word);
  patterns.push_back("*");
  std::vector<bool> queued(rows.size(), false);
  std::vector<std::string> order;
  for (const std::string& pattern : patterns)
    for (size_t i = 0; i < rows.size(); i++)
      if (!queued[i] && globMatches(pattern, rows[i])) {
        order.push_back(rows[i]);
        queued[i] = true;
      }
  return order;
}

}  // namespace labcheck
