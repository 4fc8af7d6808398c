// The tour's own build, in a copy of the source tree with no build in it: two tours
// started together both end well (the second waits for the first's build and then finds
// it done), and a tour started while another runs its steps does not wait for it.
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Copies the source tree, without its builds and its git folder, into ./src and starts
// there. The tours' builds run two compilers at once, as the suite runs tests side by side.
constexpr std::string_view copyTree = R"(set -u
mkdir src && tar -C "$0" --anchored --exclude=./.git --exclude=./build --exclude='./build-*' \
  -cf - . | tar -xf - -C src || exit 99
cd src
)";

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
