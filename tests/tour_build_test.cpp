// The tour's own build, in a copy of the source tree with no build in it: two tours
// started together both end well (the second waits for the first's build and then finds
// it done), and a tour started while another runs its steps does not wait for it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Copies the project's own files from the source tree $0 into ./src and starts there:
// what git tracks, or in a tree without git everything but its builds and a TMPDIR inside
// it. Never a build, nor the scratch directories of the tests running beside it, which
// change while tar reads them and which another user's tests make unreadable. A tracked
// file deleted in the work tree is passed over. The tours' builds run two compilers at
// once, as the suite runs tests side by side.
constexpr std::string_view copyTree = R"sh(set -u
from=$(cd "$0" && pwd -P) && mkdir src || exit 99
if [ "$(git -C "$from" rev-parse --show-toplevel 2>/dev/null)" = "$from" ]; then
  git -C "$from" ls-files -z --cached |
    tar -C "$from" --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C src || exit 99
else
  tmp=$(cd "${TMPDIR:-/tmp}" 2>/dev/null && pwd -P) || tmp=/nonexistent
  tar -C "$from" --anchored --exclude=./.git --exclude=./build --exclude='./build-*' \
    --exclude="./${tmp#"$from"/}" -cf - . | tar -xf - -C src || exit 99
fi
cd src
)sh";

class TourBuild : public harness::ProgramTest {
 protected:
  // Runs the bash script `body` after copyTree, with `args` as $1...
  harness::Result script(std::string_view body, std::vector<std::string> args = {}) {
    fs::create_directories(root() / "tmp");
    harness::Launch launch;
    launch.path = "/bin/bash";
    launch.argv = {"bash", "-c", std::string(copyTree) + std::string(body), HARNESS_SOURCE_DIR};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.cwd = work();
    launch.env = {{"TMPDIR", (root() / "tmp").string()}, {"CMAKE_BUILD_PARALLEL_LEVEL", "2"}};
    launch.timeout = std::chrono::seconds(90);
    return harness::run(launch);
  }
};

// The copy takes the project's own files and nothing else, with a TMPDIR inside the
// tree (and a test's scratch directory there that nobody may read), in a git work tree
// (what it tracks) and in a tree without git (all but TMPDIR and the builds).
struct CopyCase {
  const char* name;
  bool git;
  std::string copied;  // the files of ./src, sorted
};
void PrintTo(const CopyCase& row, std::ostream* os) { *os << row.name; }

class TreeCopy : public harness::Table<CopyCase> {};

TEST_P(TreeCopy, TakesOnlyTheProjectsOwnFiles) {
  const CopyCase& c = GetParam();
  const fs::path tree = work() / "tree";
  for (const char* dir : {"sub", "build", "build-dev", ".tmp/demo-test-1/work"})
    fs::create_directories(tree / dir);
  for (const char* file : {"a", "sub/b", "c", "build/x", "build-dev/y", ".tmp/demo-test-1/work/f"})
    std::ofstream(tree / file) << file << "\n";
  fs::permissions(tree / ".tmp/demo-test-1/work", fs::perms::none);
  std::string setUp = "cd tree";
  if (c.git)
    setUp +=
        " && git init -q && git add a sub/b && git -c user.name=t -c user.email=t@t commit -qm t";
  harness::Launch launch;
  launch.path = "/bin/bash";
  launch.argv = {
      "bash", "-c",
      "(" + setUp + ") >/dev/null || exit 98\n" + std::string(copyTree) + "find . -type f | sort",
      tree.string()};
  launch.cwd = work();
  launch.env = {{"TMPDIR", (tree / ".tmp").string()}, {"HOME", work().string()}};
  const harness::Result r = harness::run(launch);
  fs::permissions(tree / ".tmp/demo-test-1/work", fs::perms::owner_all);
  EXPECT_TRUE(harness::outcomeIs(r, c.copied, "", 0));
}

INSTANTIATE_TEST_SUITE_P(Copy, TreeCopy,
                         ::testing::Values(CopyCase{"gitWorkTree", true, "./a\n./sub/b\n"},
                                           CopyCase{"noGit", false, "./a\n./c\n./sub/b\n"}),
                         harness::RowName());

struct Start {
  const char* name;
  const char* apart;  // seconds between the two tours' starts
};

void PrintTo(const Start& start, std::ostream* os) { *os << start.apart << " s apart"; }

class TogetherTest : public TourBuild, public ::testing::WithParamInterface<Start> {};

TEST_P(TogetherTest, BothToursBuildAndEndWell) {
  const harness::Result r = script(R"(
./tour greeter >../first.out 2>&1 & first=$!
sleep "$1"
./tour greeter >../second.out 2>&1; second=$?
wait "$first"; echo "first: exit $?, second: exit $second"
)",
                                   {GetParam().apart});
  EXPECT_TRUE(r.exited(0)) << r.describe();
  EXPECT_EQ(r.out, "first: exit 0, second: exit 0\n") << "first tour:\n"
                                                      << readFile("first.out") << "second tour:\n"
                                                      << readFile("second.out");
  for (const char* tour : {"first.out", "second.out"})
    EXPECT_THAT(readFile(tour), HasSubstr("$ ./greeter\nhello world \n[exit 0]\n")) << tour;
}

INSTANTIATE_TEST_SUITE_P(Started, TogetherTest,
                         ::testing::Values(Start{"atOnce", "0"}, Start{"apart100ms", "0.1"},
                                           Start{"apart300ms", "0.3"}, Start{"apart600ms", "0.6"}),
                         harness::RowName());

// The first tour runs twinproc's step, whose child sleeps ten seconds; the second starts
// once the first shows that step, so after its build, and must end while the first runs.
TEST_F(TourBuild, ATourStartedDuringAnothersStepsDoesNotWait) {
  const harness::Result r = script(R"(
./tour greeter >/dev/null 2>&1 || { echo "the first build failed"; exit 1; }
set -m
./tour twinproc >../first.out 2>&1 & first=$!
until grep -q '^== twinproc' ../first.out; do
  kill -0 "$first" 2>/dev/null || { echo "the first tour ended early"; exit 1; }
  sleep 0.05
done
./tour greeter >../second.out 2>&1; second=$?
kill -0 "$first" 2>/dev/null && running=running || running=ended
kill -TERM -- "-$first"; wait "$first"
echo "second: exit $second, first: $running"
)");
  EXPECT_TRUE(r.exited(0)) << r.describe();
  EXPECT_EQ(r.out, "second: exit 0, first: running\n") << "first tour:\n"
                                                       << readFile("first.out") << "second tour:\n"
                                                       << readFile("second.out");
}

}  // namespace
