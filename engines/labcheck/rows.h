// Which of the project's test rows judge a learner's program, and in which order they
// start: the rows of each program's folder test program that run the program, those that
// also run a ThreadSanitizer build of it, and those compiled with its source.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace labcheck {

struct ProgramRows {
  std::string_view name;
  // The rows of FOLDER/FOLDER_test that run the program, as a GoogleTest filter.
  std::string_view rows;
  // Row patterns that take seconds (a memory cgroup filled to its edge, valgrind, a
  // program's sleep): they start first, so that the short rows fill the time beside them.
  std::string_view slow = "";
  // The rows that run a ThreadSanitizer build of the learner's file too. Those of them that
  // set a limit (memory, address space, processes) skip there, as the harness knows its
  // programs are such a build (HARNESS_BIN_SANITIZER=thread): the sanitizer reserves
  // terabytes of address space and starts threads of its own.
  std::string_view raceRows = "";
  // Rows compiled with the learner's source in place of the project's: the target whose
  // source includes it, that source, and the rows.
  std::string_view sourceTarget = "", sourceFile = "", sourceRows = "";
  // The names of the learner's file that those rows compile against, blank-separated.
  std::string_view sourceNames = "";
  // A build of the learner's file whose link checks its product (a target of the build),
  // run by rows as the program PRODUCT_PROGRAM in HARNESS_BIN.
  std::string_view productTarget = "", productProgram = "";
};

// The rows of the folders' test programs that judge no program but the project's own
// code (the channel routines, parmatmul's memory check and the memory module's room, a
// test's model of lineecho).
inline constexpr std::string_view libraryRows =
    "Basics/LineechoModelSelfCheck.*:Channel/*:Drain.*:Threads/MemoryCheck.*:"
    "Threads/MemoryRoom.*";

// The row table, one entry for each program of programs.list.
const std::vector<ProgramRows>& rowTable();
// NAME's entry, or nothing.
const ProgramRows* rowsOf(std::string_view name);
// The test program of a folder, under the build: FOLDER/FOLDER_test.
std::string testProgramOf(std::string_view folder);

// Whether `name` is picked by a GoogleTest filter: patterns separated by ':', '*' for any
// text and '?' for one character; after a '-', patterns that take names out again.
bool filterPicks(std::string_view filter, std::string_view name);
// The full row names in the output of `--gtest_list_tests`, in its order.
std::vector<std::string> listedRows(std::string_view listing);
// The names of `rows` that `filter` picks, in their order.
std::vector<std::string> picked(const std::vector<std::string>& rows, std::string_view filter);
// `rows` in the order they start: those matching the first slow pattern, then the next
// pattern's, and so on; the others after them, in their order.
std::vector<std::string> startOrder(const std::vector<std::string>& rows, std::string_view slow);

}  // namespace labcheck
