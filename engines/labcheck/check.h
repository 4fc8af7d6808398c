// ./lab check: a learner's file built as one of the programs and judged by the project's
// own rows, run side by side; and the lab's and the tour's other builds of a file as a
// program (a changed copy), from the same recipes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace labcheck {

namespace fs = std::filesystem;

struct CheckOptions {
  fs::path sourceTree;  // the project's source, with programs.list
  fs::path build;       // the build that made the programs and the test programs
  fs::path scratch;     // an empty directory of the check's own
  std::string program;  // NAME
  std::vector<fs::path> files;
  int jobs = 8;              // rows (and builds) side by side
  bool races = true;         // the ThreadSanitizer rows
  fs::path junit;            // where to write the JUnit file; empty for none
  std::string only;          // a GoogleTest filter the rows must pass too; empty for all
  std::string self = "lab";  // the name in messages
};

// Runs the check and prints it: for one file its builds' messages, the table of its rows
// and its summary; for several, one summary line each. Returns the status: 0 every row
// passed, 1 a row failed or a file did not build, 2 a usage error, 3 the rows that ran
// passed but some could not run here (the summary says which and why); 128 + N after
// signal N.
int runCheck(const CheckOptions& options);

// The folder of `program` in programs.list; empty when it names none. `all` gets every
// program's name, in the list's order.
std::string folderOf(const fs::path& sourceTree, const std::string& program,
                     std::vector<std::string>* all = nullptr);

}  // namespace labcheck
