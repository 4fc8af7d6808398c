// parmatmul as a user runs it: its usage line, the sizes and thread counts it takes and
// refuses, its duration line, and each failure report with its status.
#include <sys/resource.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::Fault;
using harness::Launch;
using harness::Limit;
using harness::Output;
using harness::Result;

constexpr rlim_t MiB = rlim_t{1} << 20;

// The line "duration: %g s\n", and whether the number in it is what %g prints for itself.
::testing::AssertionResult isDurationLine(const std::string& out) {
  static const std::regex line(R"(duration: ([-+0-9.e]+) s\n)");
  std::smatch m;
  if (!std::regex_match(out, m, line)) return ::testing::AssertionFailure() << "not a duration line: " << ::testing::PrintToString(out);
  const double seconds = std::strtod(m[1].str().c_str(), nullptr);
  std::array<char, 64> again{};
  std::snprintf(again.data(), again.size(), "%g", seconds);
  if (m[1].str() != again.data()) return ::testing::AssertionFailure() << m[1] << " is not in the form of %g: " << again.data();
  if (seconds < 0 || seconds > 60) return ::testing::AssertionFailure() << "implausible duration " << seconds;
  return ::testing::AssertionSuccess();
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string err;               // "{prog}" stands for argument zero
  bool duration;                 // a duration line on standard output, else nothing there
  int status;
  Output output = Output::Pipe;
  std::vector<Limit> limits = {};
  bool unprivileged = false;
  std::optional<Fault> fault = {};
  bool abandonsWorkers = false;  // ends while workers still run, as a failed thread call does
};

class Parmatmul : public harness::ProgramTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Parmatmul, Run) {
  const Case& c = GetParam();
  for (const Limit& limit : c.limits)
    if (limit.resource == RLIMIT_AS && harness::sanitized)
      GTEST_SKIP() << "the sanitizer runtimes reserve far more address space than the limit allows";
  Launch launch = start("parmatmul", c.args);
  launch.output = c.output;
  launch.limits = c.limits;
  launch.unprivileged = c.unprivileged;
  launch.fault = c.fault;
  launch.timeout = std::chrono::seconds(30);
  if (c.abandonsWorkers && harness::sanitizer == "thread") {
    // Ending the process without joining running workers is what the program does here;
    // the thread sanitizer would report each of them as a leaked thread.
    const char* options = std::getenv("TSAN_OPTIONS");
    launch.env["TSAN_OPTIONS"] = std::string(options ? options : "") + ":report_thread_leaks=0";
  }
  Result r = harness::run(launch);

  std::string err = c.err;
  if (size_t at = err.find("{prog}"); at != std::string::npos) err.replace(at, 6, launch.argv[0]);
  EXPECT_EQ(r.err, err);
  if (c.duration) EXPECT_TRUE(isDurationLine(r.out));
  else EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.exited(c.status)) << r.describe();
}

const std::string usage = "usage: {prog} size nb_threads\n";
const std::string tooLarge = "{prog}: size must lie between -46340 and 46340\n";
const std::string noMemory = harness::describeErrno(ENOMEM);

INSTANTIATE_TEST_SUITE_P(Threads, Parmatmul, ::testing::Values(
  // Usage errors: the line on standard error, nothing else.
  Case{"noArguments", {}, usage, false, 1},
  Case{"oneArgument", {"4"}, usage, false, 1},
  Case{"threeArguments", {"4", "2", "1"}, usage, false, 1},
  Case{"sizeNotANumber", {"x4", "2"}, usage, false, 1},
  Case{"threadsNotANumber", {"4", "two"}, usage, false, 1},
  Case{"sizeEmpty", {"", "2"}, usage, false, 1},
  Case{"threadsEmpty", {"4", ""}, usage, false, 1},
  Case{"signWithoutDigits", {"-", "2"}, usage, false, 1},
  Case{"threadsBeyondAnInt", {"4", "2147483648"}, usage, false, 1},
  // Sizes and counts that run: the duration line and status 0.
  Case{"digitsThenLetterReadAsTheDigits", {"10x", "2"}, "", true, 0},
  Case{"blanksAndSignsAccepted", {" +6", "\t3"}, "", true, 0},
  Case{"sizeZero", {"0", "3"}, "", true, 0},
  Case{"threadsZero", {"5", "0"}, "", true, 0},
  Case{"threadsNegative", {"5", "-4"}, "", true, 0},
  Case{"moreWorkersThanCells", {"2", "10"}, "", true, 0},
  Case{"oneByOne", {"1", "1"}, "", true, 0},
  Case{"negativeSize", {"-3", "2"}, "", true, 0},
  Case{"intoAFile", {"40", "3"}, "", true, 0, Output::File},
  Case{"onATerminal", {"40", "3"}, "", true, 0, Output::Terminal},
  Case{"moreWorkersThanCores", {"60", "40"}, "", true, 0},
  // Dimensions whose square does not fit the cell count are refused before anything is
  // allocated: even under an address-space limit the refusal is all there is.
  Case{"size46341Refused", {"46341", "1"}, tooLarge, false, 1},
  Case{"sizeMinus46341Refused", {"-46341", "1"}, tooLarge, false, 1},
  Case{"sizeBeyondLongRefused", {"99999999999999999999", "1"}, tooLarge, false, 1},
  Case{"size46341RefusedUnderAddressLimit", {"46341", "1"}, tooLarge, false, 1, Output::Pipe, {{RLIMIT_AS, 256 * MiB}}},
  // Allocations that fail: 46340 is accepted and needs 16 GiB a matrix; a 512 MiB matrix
  // (8192 x 8192) fits once or twice under the limit, not three times.
  Case{"matrixAUnderAddressLimit", {"46340", "1"}, "matrix A: " + noMemory + "\n", false, 1, Output::Pipe, {{RLIMIT_AS, 256 * MiB}}},
  Case{"matrixBUnderAddressLimit", {"8192", "1"}, "matrix B: " + noMemory + "\n", false, 1, Output::Pipe, {{RLIMIT_AS, 800 * MiB}}},
  Case{"matrixCUnderAddressLimit", {"8192", "1"}, "matrix C: " + noMemory + "\n", false, 1, Output::Pipe, {{RLIMIT_AS, 1300 * MiB}}},
  Case{"recordsUnderAddressLimit", {"4", "2147483647"}, "thread records: " + noMemory + "\n", false, 1, Output::Pipe, {{RLIMIT_AS, 256 * MiB}}},
  // Thread calls: a real process limit for creation, and an injected failure for the join.
  // Workers already running when a creation fails end with the process.
  Case{"threadCreateUnderProcessLimit", {"50", "4"}, harness::perrorLine("thread create", EAGAIN), false, 1, Output::Pipe, {{RLIMIT_NPROC, 1}}, true},
  Case{"laterThreadCreateUnderProcessLimit", {"200", "12"}, harness::perrorLine("thread create", EAGAIN), false, 1, Output::Pipe, {{RLIMIT_NPROC, 4}}, true, {}, true},
  Case{"thirdThreadCreateFails", {"200", "8"}, harness::perrorLine("thread create", EAGAIN), false, 1, Output::Pipe, {}, false, Fault{"pthread_create", 3, EAGAIN}, true},
  Case{"firstThreadJoinFails", {"30", "4"}, harness::perrorLine("thread join", EDEADLK), false, 1, Output::Pipe, {}, false, Fault{"pthread_join", 1, EDEADLK}, true},
  Case{"lastThreadJoinFails", {"30", "4"}, harness::perrorLine("thread join", ESRCH), false, 1, Output::Pipe, {}, false, Fault{"pthread_join", 4, ESRCH}},
  // Standard output that cannot be written.
  Case{"outputOnDevFull", {"10", "2"}, harness::perrorLine("write error", ENOSPC), false, 1, Output::DevFull},
  Case{"outputClosed", {"10", "2"}, harness::perrorLine("write error", EBADF), false, 1, Output::Closed}),
  harness::RowName());

// The usage line names the program as it was invoked.
TEST_F(Parmatmul, UsageNamesArgumentZero) {
  Launch launch = start("parmatmul", {"1"});
  launch.argv[0] = "matmul-under-another-name";
  Result r = harness::run(launch);
  EXPECT_EQ(r.err, "usage: matmul-under-another-name size nb_threads\n");
  EXPECT_TRUE(r.exited(1)) << r.describe();
}

// Every block the program allocates it frees again, on the path that ends with the
// duration line, with and without workers, and for blocks large enough for huge pages.
struct LeakCase {
  const char* name;
  std::vector<std::string> args;
};

class ParmatmulLeaks : public harness::ProgramTest, public ::testing::WithParamInterface<LeakCase> {};

TEST_P(ParmatmulLeaks, ValgrindFindsNoLeakAndNoError) {
  if (harness::sanitized) GTEST_SKIP() << "valgrind cannot run a sanitizer build; LeakSanitizer checks it there";
  const char* valgrind = "/usr/bin/valgrind";
  if (!std::filesystem::exists(valgrind)) GTEST_SKIP() << "valgrind is not installed";
  Launch launch = start("parmatmul", GetParam().args);
  launch.path = valgrind;
  launch.argv = {"valgrind", "-q", "--leak-check=full", "--show-leak-kinds=all", "--errors-for-leak-kinds=all",
               "--error-exitcode=99", harness::program("parmatmul")};
  for (const std::string& arg : GetParam().args) launch.argv.push_back(arg);
  launch.timeout = std::chrono::seconds(90);
  Result r = harness::run(launch);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(isDurationLine(r.out));
  EXPECT_TRUE(r.exited(0)) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Threads, ParmatmulLeaks, ::testing::Values(
  LeakCase{"smallWithWorkers", {"30", "4"}},
  LeakCase{"hugePageBlocks", {"520", "3"}},
  LeakCase{"noWorkers", {"8", "0"}},
  LeakCase{"sizeZero", {"0", "2"}}),
  harness::RowName());

}  // namespace
