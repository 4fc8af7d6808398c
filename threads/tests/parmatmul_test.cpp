// parmatmul as a user runs it: its usage line, the sizes and thread counts it takes and
// refuses, its duration line and what the duration covers, the products it refuses for
// want of memory, the workers it starts and joins, and each failure report with its status.
#include <sys/resource.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using harness::Conditions;
using harness::Fault;
using harness::Launch;
using harness::Output;
using harness::perrorLine;
using harness::Result;
using harness::Text;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

// The seconds in the line "duration: %g s\n", when the line is exactly that and the number
// is what %g prints for itself; else nothing, and `why` says what is wrong.
std::optional<double> durationIn(const std::string& out, std::string* why = nullptr) {
  static const std::regex line(R"(duration: ([-+0-9.e]+) s\n)");
  std::smatch m;
  std::string ignored;
  std::string& reason = why ? *why : ignored;
  if (!std::regex_match(out, m, line)) {
    reason = "not a duration line";
    return std::nullopt;
  }
  const double seconds = std::strtod(m[1].str().c_str(), nullptr);
  std::array<char, 64> again{};
  std::snprintf(again.data(), again.size(), "%g", seconds);
  if (m[1].str() != again.data()) {
    reason = m[1].str() + " is not in the form of %g: " + again.data();
    return std::nullopt;
  }
  if (seconds < 0 || seconds > 60) {
    reason = "implausible duration " + m[1].str();
    return std::nullopt;
  }
  return seconds;
}

class DurationLine : public ::testing::MatcherInterface<const std::string&> {
 public:
  bool MatchAndExplain(const std::string& out,
                       ::testing::MatchResultListener* listener) const override {
    std::string why;
    if (durationIn(out, &why)) return true;
    *listener << why;
    return false;
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "is \"duration: %g s\\n\" with between 0 and 60 seconds";
  }
};
// Standard output of a run that ends as it should.
const Text duration = ::testing::MakeMatcher(new DurationLine);

// Argument zero as launch() gives it: the program's path, as a user would type it.
const std::string programPath = harness::program("parmatmul");

std::string usage(const std::string& argv0) { return "usage: " + argv0 + " size nb_threads\n"; }
const std::string tooLarge = programPath + ": size must lie between -46340 and 46340\n";
const std::string noMemory = harness::describeErrno(ENOMEM);

// The report for the first matrix that `limit` bytes cannot hold beside those before it:
// A, then A and B, then all three, each of size x size cells of 8 bytes.
std::string firstMatrixBeyond(std::uint64_t limit, std::uint64_t size) {
  const std::uint64_t matrix = 8 * size * size;
  for (std::uint64_t held = 1; held <= 3; held++)
    if (held * matrix > limit) return perrorLine(std::string("matrix ") + "ABC"[held - 1], ENOMEM);
  return "(no report: the three matrices fit)";
}

struct Row {
  const char* name = "";
  std::vector<std::string> args{};
  std::string argv0 = programPath;
  Conditions when{};
  Text out = "";
  Text err = "";
  int status = 0;
  bool abandonsWorkers = false;  // ends while workers still run, as a failed thread call does
  // Fills matrices so near the memory limit that the thread sanitizer's shadow of them,
  // four times their size, cannot fit beside them.
  bool tooLargeForThreadSanitizer = false;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class Parmatmul : public harness::Table<Row> {};

TEST_P(Parmatmul, Run) {
  const Row& c = GetParam();
  HARNESS_SKIP_UNLESS_POSSIBLE(c.when);
  if (c.tooLargeForThreadSanitizer && harness::sanitizer == "thread")
    GTEST_SKIP() << "the thread sanitizer's shadow of the matrices is four times their size, "
                    "beyond the memory limit";
  Launch started = launch("parmatmul", c.args, c.when);
  started.argv[0] = c.argv0;
  started.timeout = 30s;
  if (c.abandonsWorkers && harness::sanitizer == "thread") {
    // Ending the process without joining running workers is what the program does here;
    // the thread sanitizer would report each of them as a leaked thread.
    const char* options = std::getenv("TSAN_OPTIONS");
    started.env["TSAN_OPTIONS"] = std::string(options ? options : "") + ":report_thread_leaks=0";
  }
  EXPECT_TRUE(harness::outcomeIs(harness::run(started), c.out, c.err, c.status));
}

const std::vector<Row> runs = {
    // Usage errors: the line on standard error, nothing else.
    {.name = "noArguments", .err = usage(programPath), .status = 1},
    {.name = "oneArgument", .args = {"4"}, .err = usage(programPath), .status = 1},
    {.name = "threeArguments", .args = {"4", "2", "1"}, .err = usage(programPath), .status = 1},
    {.name = "sizeNotANumber", .args = {"x4", "2"}, .err = usage(programPath), .status = 1},
    {.name = "threadsNotANumber", .args = {"4", "two"}, .err = usage(programPath), .status = 1},
    {.name = "sizeEmpty", .args = {"", "2"}, .err = usage(programPath), .status = 1},
    {.name = "threadsEmpty", .args = {"4", ""}, .err = usage(programPath), .status = 1},
    {.name = "signWithoutDigits", .args = {"-", "2"}, .err = usage(programPath), .status = 1},
    {.name = "threadsBeyondAnInt",
     .args = {"4", "2147483648"},
     .err = usage(programPath),
     .status = 1},
    // The usage line names the program as it was invoked.
    {.name = "usageNamesArgumentZero",
     .args = {"1"},
     .argv0 = "matmul-under-another-name",
     .err = "usage: matmul-under-another-name size nb_threads\n",
     .status = 1},
    // Sizes and counts that run: the duration line and status 0.
    {.name = "digitsThenLetterReadAsTheDigits", .args = {"10x", "2"}, .out = duration},
    {.name = "blanksAndSignsAccepted", .args = {" +6", "\t3"}, .out = duration},
    {.name = "sizeZero", .args = {"0", "3"}, .out = duration},
    {.name = "threadsZero", .args = {"5", "0"}, .out = duration},
    {.name = "threadsNegative", .args = {"5", "-4"}, .out = duration},
    {.name = "moreWorkersThanCells", .args = {"2", "10"}, .out = duration},
    {.name = "oneByOne", .args = {"1", "1"}, .out = duration},
    {.name = "negativeSize", .args = {"-3", "2"}, .out = duration},
    {.name = "intoAFile", .args = {"40", "3"}, .when = {.output = Output::File}, .out = duration},
    {.name = "onATerminal",
     .args = {"40", "3"},
     .when = {.output = Output::Terminal},
     .out = duration},
    {.name = "moreWorkersThanCores", .args = {"60", "40"}, .out = duration},
    // Dimensions whose square does not fit the cell count are refused before anything is
    // allocated: even under an address-space limit the refusal is all there is.
    {.name = "size46341Refused", .args = {"46341", "1"}, .err = tooLarge, .status = 1},
    {.name = "sizeMinus46341Refused", .args = {"-46341", "1"}, .err = tooLarge, .status = 1},
    {.name = "sizeBeyondLongRefused",
     .args = {"99999999999999999999", "1"},
     .err = tooLarge,
     .status = 1},
    {.name = "size46341RefusedUnderAddressLimit",
     .args = {"46341", "1"},
     .when = {.limits = {{RLIMIT_AS, 256 * MiB}}},
     .err = tooLarge,
     .status = 1},
    // Memory that cannot be had, under an address-space limit: 46340 is accepted and needs
    // 16 GiB a matrix; a 512 MiB matrix (8192 x 8192) fits once or twice under the limit,
    // not three times.
    {.name = "matrixAUnderAddressLimit",
     .args = {"46340", "1"},
     .when = {.limits = {{RLIMIT_AS, 256 * MiB}}},
     .err = "matrix A: " + noMemory + "\n",
     .status = 1},
    {.name = "matrixBUnderAddressLimit",
     .args = {"8192", "1"},
     .when = {.limits = {{RLIMIT_AS, 800 * MiB}}},
     .err = "matrix B: " + noMemory + "\n",
     .status = 1},
    {.name = "matrixCUnderAddressLimit",
     .args = {"8192", "1"},
     .when = {.limits = {{RLIMIT_AS, 1300 * MiB}}},
     .err = "matrix C: " + noMemory + "\n",
     .status = 1},
    {.name = "recordsUnderAddressLimit",
     .args = {"4", "2147483647"},
     .when = {.limits = {{RLIMIT_AS, 256 * MiB}}},
     .err = "thread records: " + noMemory + "\n",
     .status = 1},
    // Memory that cannot be had, in a memory cgroup of the run's own: allocations beyond its
    // limit still succeed, and the fill would get the program killed. The product is refused
    // before anything is allocated, with the first matrix beyond the limit. These rows also
    // run under the sanitizers, which the address-limit rows above cannot.
    {.name = "oneMatrixBeyondTheCgroupLimit",
     .args = {"12000", "1"},
     .when = {.memoryLimit = GiB},
     .err = firstMatrixBeyond(GiB, 12000),
     .status = 1},
    {.name = "twoMatricesBeyondTheCgroupLimit",
     .args = {"9000", "1"},
     .when = {.memoryLimit = GiB},
     .err = firstMatrixBeyond(GiB, 9000),
     .status = 1},
    {.name = "threeMatricesBeyondTheCgroupLimit",
     .args = {"8000", "1"},
     .when = {.memoryLimit = GiB},
     .err = firstMatrixBeyond(GiB, 8000),
     .status = 1},
    {.name = "justBeyondTheCgroupLimit",
     .args = {"3400", "0"},
     .when = {.memoryLimit = 256 * MiB},
     .err = firstMatrixBeyond(256 * MiB, 3400),
     .status = 1},
    // What fits runs as before, the three matrices allocated and filled: 3 x 8 x 2800^2 bytes
    // are 188 MB of the 268 MB, where 3400 above needs 277 MB.
    {.name = "withinTheCgroupLimit",
     .args = {"2800", "0"},
     .when = {.memoryLimit = 256 * MiB},
     .out = duration,
     .tooLargeForThreadSanitizer = true},
    {.name = "withWorkersWithinTheCgroupLimit",
     .args = {"1000", "4"},
     .when = {.memoryLimit = 256 * MiB},
     .out = duration},
    // Thread calls: a real process limit for creation, and an injected failure for the join.
    // Workers already running when a creation fails end with the process.
    {.name = "threadCreateUnderProcessLimit",
     .args = {"50", "4"},
     .when = {.limits = {{RLIMIT_NPROC, 1}}, .unprivileged = true},
     .err = perrorLine("thread create", EAGAIN),
     .status = 1},
    {.name = "laterThreadCreateUnderProcessLimit",
     .args = {"200", "12"},
     .when = {.limits = {{RLIMIT_NPROC, 4}}, .unprivileged = true},
     .err = perrorLine("thread create", EAGAIN),
     .status = 1,
     .abandonsWorkers = true},
    {.name = "thirdThreadCreateFails",
     .args = {"200", "8"},
     .when = {.fault = Fault{.function = "pthread_create", .call = 3, .error = EAGAIN}},
     .err = perrorLine("thread create", EAGAIN),
     .status = 1,
     .abandonsWorkers = true},
    {.name = "firstThreadJoinFails",
     .args = {"30", "4"},
     .when = {.fault = Fault{.function = "pthread_join", .call = 1, .error = EDEADLK}},
     .err = perrorLine("thread join", EDEADLK),
     .status = 1,
     .abandonsWorkers = true},
    {.name = "lastThreadJoinFails",
     .args = {"30", "4"},
     .when = {.fault = Fault{.function = "pthread_join", .call = 4, .error = ESRCH}},
     .err = perrorLine("thread join", ESRCH),
     .status = 1},
    // Standard output that cannot be written.
    {.name = "outputOnDevFull",
     .args = {"10", "2"},
     .when = {.output = Output::DevFull},
     .err = perrorLine("write error", ENOSPC),
     .status = 1},
    {.name = "outputClosed",
     .args = {"10", "2"},
     .when = {.output = Output::Closed},
     .err = perrorLine("write error", EBADF),
     .status = 1},
};

INSTANTIATE_TEST_SUITE_P(Threads, Parmatmul, ::testing::ValuesIn(runs), harness::RowName());

// Every worker started is joined: the program calls pthread_join as often as
// pthread_create, once for each worker, and neither when it starts none.
struct Pool {
  const char* name = "";
  std::vector<std::string> args{};
  int workers = 0;
};
void PrintTo(const Pool& row, std::ostream* os) { *os << row.name; }

class ParmatmulWorkers : public harness::Table<Pool> {};

TEST_P(ParmatmulWorkers, EachCreatedAndJoinedOnce) {
  const Pool& c = GetParam();
  const Conditions when{.countCalls = true};
  HARNESS_SKIP_UNLESS_POSSIBLE(when);
  Launch started = launch("parmatmul", c.args, when);
  started.timeout = 30s;
  Result r = harness::run(started);
  EXPECT_TRUE(harness::outcomeIs(r, duration, "", 0));
  auto calls = [&](const std::string& function) {
    return r.calls.count(function) != 0 ? r.calls.at(function) : 0;
  };
  EXPECT_EQ(calls("pthread_create"), c.workers);
  EXPECT_EQ(calls("pthread_join"), c.workers);
}

const std::vector<Pool> pools = {
    {.name = "none", .args = {"20", "0"}, .workers = 0},
    {.name = "negativeCount", .args = {"20", "-3"}, .workers = 0},
    {.name = "one", .args = {"20", "1"}, .workers = 1},
    {.name = "four", .args = {"20", "4"}, .workers = 4},
    {.name = "moreThanCells", .args = {"2", "10"}, .workers = 10},
    {.name = "moreThanCores", .args = {"60", "40"}, .workers = 40},
};

INSTANTIATE_TEST_SUITE_P(Threads, ParmatmulWorkers, ::testing::ValuesIn(pools), harness::RowName());

using ParmatmulTiming = harness::ProgramTest;

// The duration covers the workers alone, not the allocation and the random fill before
// them: with no worker it is two clock readings apart, near zero, although filling three
// matrices of 3000 x 3000 takes far longer. That fill time is measured here as how much
// longer the whole run takes than one on a single cell.
TEST_F(ParmatmulTiming, DurationLeavesOutTheAllocationAndTheFill) {
  auto wallTime = [&](const std::string& size, Result& r) {
    const auto start = std::chrono::steady_clock::now();
    r = run("parmatmul", {size, "0"});
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  Result small, large;
  const double smallRun = wallTime("1", small);
  const double largeRun = wallTime("3000", large);
  EXPECT_TRUE(harness::outcomeIs(small, duration, "", 0));
  ASSERT_TRUE(harness::outcomeIs(large, duration, "", 0));
  const double fill = largeRun - smallRun;
  const double printed = durationIn(large.out).value_or(-1);
  EXPECT_GT(fill, 0.02) << "the run of 3000 x 3000 took " << largeRun << " s, of 1 x 1 " << smallRun
                        << " s: too close to tell the fill";
  EXPECT_LT(printed, fill / 10) << "printed " << printed << " s; the allocation and fill took "
                                << fill << " s";
}

// Every block the program allocates it frees again, on the path that ends with the
// duration line, with and without workers, and for blocks large enough for huge pages.
struct LeakRow {
  const char* name = "";
  std::vector<std::string> args{};
};
void PrintTo(const LeakRow& row, std::ostream* os) { *os << row.name; }

class ParmatmulLeaks : public harness::Table<LeakRow> {};

TEST_P(ParmatmulLeaks, ValgrindFindsNoLeakAndNoError) {
  if (harness::sanitized)
    GTEST_SKIP() << "valgrind cannot run a sanitizer build; LeakSanitizer checks it there";
  const char* valgrind = "/usr/bin/valgrind";
  if (!std::filesystem::exists(valgrind)) GTEST_SKIP() << "valgrind is not installed";
  Launch started = launch("parmatmul", GetParam().args);
  started.path = valgrind;
  started.argv = {"valgrind",
                  "-q",
                  "--leak-check=full",
                  "--show-leak-kinds=all",
                  "--errors-for-leak-kinds=all",
                  "--error-exitcode=99",
                  programPath};
  for (const std::string& arg : GetParam().args) started.argv.push_back(arg);
  started.timeout = 90s;
  EXPECT_TRUE(harness::outcomeIs(harness::run(started), duration, "", 0));
}

const std::vector<LeakRow> leakRuns = {
    {.name = "smallWithWorkers", .args = {"30", "4"}},
    {.name = "hugePageBlocks", .args = {"520", "3"}},
    {.name = "noWorkers", .args = {"8", "0"}},
    {.name = "sizeZero", .args = {"0", "2"}},
};

INSTANTIATE_TEST_SUITE_P(Threads, ParmatmulLeaks, ::testing::ValuesIn(leakRuns),
                         harness::RowName());

}  // namespace
