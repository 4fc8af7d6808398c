// parmatmul as a user runs it: its usage line, the sizes and thread counts it takes and
// refuses, its duration line and what the duration covers, the products it refuses for
// want of memory, the workers it starts and joins, and each failure report with its status.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "memory_check.h"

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
  // Starts so many workers near the memory limit that a sanitizer's share of each (its own
  // records and caches for every thread, beyond the 34 KiB the check counts) may not fit.
  bool tooManyWorkersForSanitizers = false;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class Parmatmul : public harness::Table<Row> {};

// The address space that fits a run (Launch::addressSpace): a row's usual bound, and for
// each worker its stack, which the thread library reserves whole (RLIMIT_STACK, 8 MiB by
// default) though the worker touches two pages of it.
rlim_t addressSpaceFor(const std::vector<std::string>& args) {
  rlimit stack{};
  getrlimit(RLIMIT_STACK, &stack);
  const rlim_t each = stack.rlim_cur == RLIM_INFINITY ? 8 * MiB : stack.rlim_cur;
  const long workers = args.size() == 2 ? std::strtol(args[1].c_str(), nullptr, 10) : 0;
  return harness::rowAddressSpace +
         static_cast<rlim_t>(std::clamp(workers, 0L, 1000000L)) * (each + 2 * MiB);
}

TEST_P(Parmatmul, Run) {
  const Row& c = GetParam();
  HARNESS_SKIP_UNLESS_POSSIBLE(c.when);
  if (c.tooLargeForThreadSanitizer && harness::sanitizer == "thread")
    GTEST_SKIP() << "the thread sanitizer's shadow of the matrices is four times their size, "
                    "beyond the memory limit";
  if (c.tooManyWorkersForSanitizers && harness::sanitized)
    GTEST_SKIP() << "a sanitizer's own memory for each of the workers is not counted by the "
                    "check, and may not fit beside them";
  Launch started = launch("parmatmul", c.args, c.when);
  started.argv[0] = c.argv0;
  started.timeout = 30s;
  started.addressSpace = addressSpaceFor(c.args);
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
    // The workers count too: each takes some 34 KiB of the cgroup while it lives (its
    // kernel stack, the kernel's records, the touched pages of its stack). A count that
    // cannot fit beside the matrices is refused before anything is allocated.
    {.name = "workersBeyondTheCgroupLimit",
     .args = {"10", "100000"},
     .when = {.memoryLimit = 256 * MiB},
     .err = perrorLine("thread records", ENOMEM),
     .status = 1},
    {.name = "workersBeyondASmallCgroupLimit",
     .args = {"10", "10000"},
     .when = {.memoryLimit = 64 * MiB},
     .err = perrorLine("thread records", ENOMEM),
     .status = 1},
    {.name = "workersBeyondTheRoomTheMatricesLeave",
     .args = {"1400", "512"},
     .when = {.memoryLimit = 64 * MiB},
     .err = perrorLine("thread records", ENOMEM),
     .status = 1},
    {.name = "manyWorkersWithinASmallCgroupLimit",
     .args = {"10", "1000"},
     .when = {.memoryLimit = 64 * MiB},
     .out = duration,
     .tooManyWorkersForSanitizers = true},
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

// --- At the edge of a real memory cgroup ---------------------------------------------------

// This process's memory cgroup (the memory module's memory::memoryCgroup), or nothing.
std::optional<memory::MemoryCgroup> ownMemoryCgroup() {
  memory::MemoryCgroup own = memory::memoryCgroup();
  if (own.place.mount.empty()) return std::nullopt;
  return own;
}

// A memory cgroup below this process's own, with its limit and no swap; a second
// process may hold memory there. Removed at the end, with that process.
class EdgeCgroup {
 public:
  EdgeCgroup(const memory::MemoryCgroup& own, std::uint64_t limit) : own_(own) {
    static int made = 0;
    dir_ = std::filesystem::path(own.place.cgroup) /
           ("parmatmul-edge-" + std::to_string(getpid()) + "-" + std::to_string(++made));
    std::filesystem::create_directory(dir_);
    write(own.v2 ? "memory.max" : "memory.limit_in_bytes", std::to_string(limit));
    if (own.v2) write("memory.swap.max", "0");
    if (!own.v2 && std::filesystem::exists(dir_ / "memory.memsw.limit_in_bytes"))
      write("memory.memsw.limit_in_bytes", std::to_string(limit));
  }
  ~EdgeCgroup() {
    if (holder_ > 0) {
      kill(holder_, SIGKILL);
      waitpid(holder_, nullptr, 0);
    }
    for (int i = 0; i < 200 && rmdir(dir_.c_str()) != 0 && errno == EBUSY; i++)
      std::this_thread::sleep_for(10ms);
  }
  const std::filesystem::path& dir() const { return dir_; }
  // Whether the second process, where one was started, still holds its memory.
  bool holding() const { return holder_ > 0 && waitpid(holder_, nullptr, WNOHANG) == 0; }
  std::uint64_t read(const std::string& file) const {
    const std::uint64_t number = memory::numberIn((dir_ / file).string());
    return number == memory::noBound ? 0 : number;
  }

  // Starts a process in the cgroup that touches `bytes` of its own memory and holds them
  // until the cgroup is removed; the kernel ends it too when this process ends. False if
  // it could not.
  bool hold(std::uint64_t bytes) {
    int ready[2];
    if (pipe(ready) != 0) return false;
    const int procs = open((dir_ / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    const pid_t parent = getpid();
    holder_ = fork();
    if (holder_ == 0) {
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
      close(ready[0]);
      if (::write(procs, "0\n", 2) != 2) _exit(1);
      void* block =
          mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block == MAP_FAILED) _exit(1);
      std::memset(block, 1, bytes);
      if (::write(ready[1], "x", 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(procs);
    close(ready[1]);
    char byte;
    const bool held = holder_ > 0 && ::read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return held;
  }

  // What the cgroup and those above it can still give (memory::cgroupRoom).
  std::uint64_t room() const {
    return memory::cgroupRoom({own_.place.mount, dir_.string()}, own_.v2);
  }

 private:
  void write(const std::string& file, const std::string& text) {
    std::ofstream(dir_ / file) << text;
  }
  memory::MemoryCgroup own_;
  std::filesystem::path dir_;
  pid_t holder_ = -1;
};

// The bytes a matrix of size x size cells really takes: whole huge pages where the kernel
// gives them (the program asks for them for a block of 2 MiB or more), else whole pages.
std::uint64_t touchedBy(std::uint64_t size) {
  static const bool huge = [] {
    std::ifstream file("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(file, modes);
    return !modes.empty() && modes.find("[never]") == std::string::npos;
  }();
  const std::uint64_t bytes = 8 * size * size;
  const std::uint64_t page = huge && bytes >= 2 * MiB ? 2 * MiB : 4096;
  return (bytes + page - 1) / page * page;
}

struct EdgeRow {
  const char* name = "";
  std::uint64_t limit = 0;
  std::uint64_t held = 0;  // by a second process in the same cgroup, touched before the run
};
void PrintTo(const EdgeRow& row, std::ostream* os) { *os << row.name; }

class ParmatmulAtTheCgroupEdge : public harness::Table<EdgeRow> {};

// A line "NAME: NUMBER kB" of /proc/meminfo, in bytes; 0 when it is missing.
std::uint64_t meminfo(const std::string& name) {
  std::ifstream in("/proc/meminfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1)) * 1024;
  return 0;
}

// The memory that the cgroups of these rows take among themselves, sized when the build
// was configured (DEMO_EDGE_SHARE_MIB, tests/CMakeLists.txt): a third of what the machine
// and the cgroup the configure step ran in could still give, and kept out of the memory
// that CTest shares among the tests. Every test process of the machine takes its part
// from the same file, the test programs that ./lab check starts as well: each 64 MiB of
// it is a byte of /tmp/parmatmul-edge-share, held by a lock of an open file description
// (F_OFD_SETLK) that the kernel releases when the file closes, however the process ends.
// The file stays: it is the machine's, for every suite at once, and holds nothing.
class MachineShare {
 public:
  ~MachineShare() {
    for (int fd : held_) close(fd);
  }
  // Takes `bytes` of the share (all of it, when that is less); false when it has not that
  // much left before `wait` has passed, looking again every 50 ms.
  bool take(std::uint64_t bytes, std::chrono::milliseconds wait = 0ms) {
    const off_t all = static_cast<off_t>(std::uint64_t{DEMO_EDGE_SHARE_MIB} * MiB / unit);
    const off_t units = std::min(static_cast<off_t>((bytes + unit - 1) / unit), all);
    // A description of its own for each part taken: the locks of one never conflict.
    const int fd =
        open("/tmp/parmatmul-edge-share", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const auto end = std::chrono::steady_clock::now() + wait;
    do {
      for (off_t first = 0; first + units <= all; first++) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = first;
        lock.l_len = units;
        if (fcntl(fd, F_OFD_SETLK, &lock) == 0) {
          held_.push_back(fd);
          return true;
        }
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    close(fd);
    return false;
  }

 private:
  static constexpr std::uint64_t unit = 64 * MiB;
  std::vector<int> held_;
};

// One cgroup of the row, and what the runs in it are measured against.
struct EdgePlace {
  std::unique_ptr<EdgeCgroup> cgroup;
  std::uint64_t room = 0, margin = 0;
};

// Sizes across the edge, with no workers so that a run ends after its fill. The edge is
// computed from the cgroup's own files: its room, and the peak of a run on one cell there
// for the process itself. No run may end by a signal. A product that leaves more than the
// margin free, max(4 MiB, 2 % of the room), must run; one within the margin or beyond the
// room may run or be refused, with matrix C (two matrices fit with room to spare).
// Each fill takes a second or so: up to two more cgroups like the first, each with its own
// second process, run sizes at the same time, when what is above them has room for all of
// them at once, the machine has twice that available, and its share (MachineShare) has it
// left; else the sizes run one after another in the first. The first cgroup too takes its
// part of the share, and waits for it.
TEST_P(ParmatmulAtTheCgroupEdge, RunsWhatFitsAndIsNeverKilled) {
  const EdgeRow& c = GetParam();
  if (getuid() != 0) GTEST_SKIP() << "making a memory cgroup needs root";
  if (harness::sanitized)
    GTEST_SKIP() << "the sanitizers' shadow of the matrices is memory the edge leaves out";
  const std::optional<memory::MemoryCgroup> own = ownMemoryCgroup();
  if (!own) GTEST_SKIP() << "no memory cgroup can be made here";
  // The first cgroup's part of the machine's share, waited for; the others' only if free.
  MachineShare share;
  ASSERT_TRUE(share.take(c.limit, 60s))
      << "the machine's share of memory for these rows had no " << (c.limit >> 20)
      << " MiB free for 60 s (/tmp/parmatmul-edge-share)";
  std::vector<EdgePlace> places;
  places.push_back({std::make_unique<EdgeCgroup>(*own, c.limit)});
  EdgeCgroup& cgroup = *places[0].cgroup;
  ASSERT_EQ(cgroup.read(own->v2 ? "memory.max" : "memory.limit_in_bytes"), c.limit)
      << "the cgroup " << cgroup.dir() << " could not be made";

  auto runIn = [&](const EdgeCgroup& in, std::uint64_t size) {
    Launch started = launch("parmatmul");
    started.path = "/bin/sh";
    started.argv = {"sh",
                    "-c",
                    "echo 0 > \"$1/cgroup.procs\" && exec \"$2\" \"$3\" 0",
                    "sh",
                    in.dir().string(),
                    programPath,
                    std::to_string(size)};
    started.timeout = 30s;
    return harness::run(started);
  };
  // The process itself: the peak of a run on one cell in the cgroup while it is empty.
  const Result small = runIn(cgroup, 1);
  ASSERT_TRUE(harness::outcomeIs(small, duration, "", 0));
  const std::uint64_t itself = cgroup.read(own->v2 ? "memory.peak" : "memory.max_usage_in_bytes");
  ASSERT_GT(itself, 0u) << "the cgroup shows no peak";
  if (c.held > 0) {
    ASSERT_TRUE(cgroup.hold(c.held)) << "the second process could not start";
  }

  auto marginOf = [](std::uint64_t room) { return std::max<std::uint64_t>(4 * MiB, room / 50); };
  const std::uint64_t room = cgroup.room();
  const std::uint64_t margin = marginOf(room);
  places[0].room = room;
  places[0].margin = margin;
  auto total = [&](std::uint64_t size) { return itself + 3 * touchedBy(size); };
  // The largest size whose total leaves at least `free` bytes, or 0.
  auto largestLeaving = [&](std::int64_t free) {
    std::uint64_t size = 0;
    while (static_cast<std::int64_t>(room) - static_cast<std::int64_t>(total(size + 1)) >= free)
      size++;
    return size;
  };
  std::set<std::uint64_t> sizes;
  for (std::uint64_t free : {3 * margin, 2 * margin, margin + MiB, margin - MiB, margin / 2, 0ul})
    sizes.insert(largestLeaving(static_cast<std::int64_t>(free)));
  const std::uint64_t edge = largestLeaving(0);
  for (std::uint64_t beyond : {1u, 10u, 40u}) sizes.insert(edge + beyond);

  const std::uint64_t above = memory::cgroupRoom(own->place, own->v2);
  const std::uint64_t available = meminfo("MemAvailable");
  while (places.size() < 3 && above / c.limit > places.size() &&
         available / c.limit > 2 * places.size() + 1 && share.take(c.limit)) {
    EdgePlace more{std::make_unique<EdgeCgroup>(*own, c.limit)};
    // One that cannot be made or given its second process leaves the sizes to the others.
    if (more.cgroup->read(own->v2 ? "memory.max" : "memory.limit_in_bytes") != c.limit ||
        (c.held > 0 && !more.cgroup->hold(c.held)))
      break;
    more.room = more.cgroup->room();
    more.margin = marginOf(more.room);
    places.push_back(std::move(more));
  }

  // The sizes in turn, each to the next cgroup that is free, the smallest first: those
  // beyond the edge are refused at once.
  std::vector<std::uint64_t> queue(sizes.rbegin(), sizes.rend());
  std::mutex taking;
  auto runSizes = [&](const EdgePlace& place) {
    for (;;) {
      std::uint64_t size = 0;
      {
        std::lock_guard lock(taking);
        if (queue.empty()) return;
        size = queue.back();
        queue.pop_back();
      }
      const Result r = runIn(*place.cgroup, size);
      const std::int64_t free =
          static_cast<std::int64_t>(place.room) - static_cast<std::int64_t>(total(size));
      SCOPED_TRACE("size " + std::to_string(size) + " in " + place.cgroup->dir().string() +
                   ": room " + std::to_string(place.room) + " bytes, total " +
                   std::to_string(total(size)) + ", margin " + std::to_string(place.margin));
      EXPECT_FALSE(WIFSIGNALED(r.status)) << r.describe();
      EXPECT_TRUE(c.held == 0 || place.cgroup->holding()) << "the second process was killed";
      if (free > static_cast<std::int64_t>(place.margin))
        EXPECT_TRUE(harness::outcomeIs(r, duration, "", 0));
      else
        EXPECT_TRUE(harness::outcomeIs(r, duration, "", 0) ||
                    harness::outcomeIs(r, "", perrorLine("matrix C", ENOMEM), 1))
            << r.describe();
    }
  };
  std::vector<std::thread> others;
  for (size_t i = 1; i < places.size(); i++) others.emplace_back(runSizes, std::cref(places[i]));
  runSizes(places[0]);
  for (std::thread& other : others) other.join();
}

const std::vector<EdgeRow> edges = {
    {.name = "limit64MiB", .limit = 64 * MiB},
    {.name = "limit64MiBWithAnotherProcess", .limit = 64 * MiB, .held = 24 * MiB},
    {.name = "limit256MiB", .limit = 256 * MiB},
    {.name = "limit256MiBWithAnotherProcess", .limit = 256 * MiB, .held = 120 * MiB},
    {.name = "limit1GiB", .limit = GiB},
    {.name = "limit1GiBWithAnotherProcess", .limit = GiB, .held = 400 * MiB},
};

INSTANTIATE_TEST_SUITE_P(Threads, ParmatmulAtTheCgroupEdge, ::testing::ValuesIn(edges),
                         harness::RowName());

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
