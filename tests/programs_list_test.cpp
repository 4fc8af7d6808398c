// programs.list is the one list of the programs. Everything that names them agrees with
// it: each program's folder holds its source and its manual page, the folders hold no
// other program, the build put exactly these programs into its bin folder, and the tour
// and the lab, which read the list themselves, list a step and a write task for each.
#include "programs_list.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "harness.h"
#include "tour_run.h"

namespace {

namespace fs = std::filesystem;
const fs::path source = HARNESS_SOURCE_DIR;

std::set<std::string> listed() {
  std::set<std::string> names;
  for (const demo::ProgramEntry& entry : demo::programList) names.emplace(entry.name);
  return names;
}

std::string contents(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(ProgramList, EachProgramHasItsSourceAndPageInItsFolder) {
  for (const demo::ProgramEntry& entry : demo::programList) {
    const fs::path folder = source / entry.folder;
    EXPECT_TRUE(fs::is_regular_file(folder / (std::string(entry.name) + ".cpp"))) << entry.name;
    EXPECT_TRUE(fs::is_regular_file(folder / (std::string(entry.name) + ".1"))) << entry.name;
    EXPECT_TRUE(fs::is_regular_file(folder / "CMakeLists.txt")) << entry.folder;
    EXPECT_FALSE(entry.title.empty()) << entry.name;
  }
  EXPECT_EQ(listed().size(), demo::programList.size()) << "a program is listed twice";
}

// A source file in a program folder that has a main of its own is a program, and so
// must be in the list.
TEST(ProgramList, NamesEveryProgramOfTheFolders) {
  std::set<std::string> folders, withMain;
  for (const demo::ProgramEntry& entry : demo::programList) folders.emplace(entry.folder);
  for (const std::string& folder : folders)
    for (const fs::directory_entry& file : fs::directory_iterator(source / folder))
      if (file.path().extension() == ".cpp" &&
          contents(file.path()).find("\nint main(") != std::string::npos)
        withMain.insert(file.path().stem().string());
  EXPECT_EQ(withMain, listed());
}

TEST(ProgramList, IsWhatTheBuildPutIntoItsBinFolder) {
  std::set<std::string> built;
  for (const fs::directory_entry& file : fs::directory_iterator(HARNESS_BIN_DIR))
    if (file.is_regular_file() && ::access(file.path().c_str(), X_OK) == 0)
      built.insert(file.path().filename().string());
  EXPECT_EQ(built, listed());
}

TEST(ProgramList, HasAStepOfTheTourAndAWriteTaskOfTheLabForEachProgram) {
  std::set<std::string> steps;
  for (const auto& [step, programs] : tour::listed("tour"))
    if (listed().count(step)) steps.insert(step);
  EXPECT_EQ(steps, listed());

  harness::Launch lab;
  lab.path = (source / "lab").string();
  lab.argv = {"lab", "--list"};
  lab.cwd = fs::temp_directory_path();
  lab.env = {{"TMPDIR", "/nowhere"}};
  harness::Result r = harness::run(lab);
  ASSERT_TRUE(r.exited(0)) << r.describe();
  std::set<std::string> tasks;
  std::istringstream lines(r.out);
  for (std::string name, program, kind, rest; lines >> name >> program >> kind;) {
    std::getline(lines, rest);
    if (kind == "write") tasks.insert(program);
  }
  EXPECT_EQ(tasks, listed());
}

}  // namespace
