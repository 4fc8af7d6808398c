// parmatmul's memory check over small trees of /proc, cgroup and /sys files written here:
// cgroup v1 and v2, a mount that shows a nested part of the hierarchy, "max", limits above
// the process's cgroup, page cache that the kernel can drop, the machine's free memory,
// huge pages, and files that are missing or cannot be read. No root and no real cgroup
// are needed, so both versions are tested on every machine.
//
// The size 2897 is used throughout: one matrix is 67141672 bytes, 64.03 MiB, which the
// huge pages round up to 66 MiB. Matrix A alone then needs about 66.6 MiB, A and B 132.8,
// all three 198.9 (193.0 with small pages), and each worker 40 KiB more.
#include "memory_check.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

constexpr long long MiB = 1 << 20;

// One file of a tree. Where a row names a file twice, the first stands: a row puts the
// files in which it differs from the common ones first.
struct File {
  std::string path;  // below the tree's root
  std::string text;  // the contents; nothing but a directory where it is `unreadable`
};
const std::string unreadable = "(a directory in place of the file)";
using Files = std::vector<File>;

Files operator+(Files a, const Files& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string bytes(long long mebibytes) { return std::to_string(mebibytes * MiB) + "\n"; }

// A machine with plenty of memory, huge pages on request, and the process in the memory
// cgroup PATH of v1 or v2, shown by a mount whose root is ROOT.
Files machine(const std::string& hugePages = "always [madvise] never") {
  return {
      {"proc/meminfo",
       "MemTotal:       67108864 kB\nMemFree:        60000000 kB\n"
       "MemAvailable:   64000000 kB\nSwapTotal:             0 kB\nSwapFree:              0 kB\n"},
      {"sys/kernel/mm/transparent_hugepage/enabled", hugePages + "\n"}};
}
Files v1(const std::string& path, const std::string& root = "/") {
  return {{"proc/self/cgroup", "5:devices:/\n4:memory:" + path + "\n3:cpuset:/\n0::/\n"},
          {"proc/self/mountinfo",
           "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
           "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
           "36 32 0:33 " +
               root +
               " /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
               "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n"}};
}
Files v2(const std::string& path, const std::string& root = "/") {
  return {{"proc/self/cgroup", "0::" + path + "\n"},
          {"proc/self/mountinfo",
           "25 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
           "30 25 0:26 " +
               root +
               " /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 "
               "rw,nsdelegate\n"}};
}

// The files of one v1 cgroup DIR (below /sys/fs/cgroup/memory): its limit, its usage, and
// the page cache it could drop, in the hierarchical totals of memory.stat. The local
// counts beside them are decoys: they leave out the cgroups below.
Files v1Group(const std::string& dir, const std::string& limit, long long usage = 0,
              long long inactiveFile = 0, long long activeFile = 0) {
  const std::string at = "sys/fs/cgroup/memory" + dir + "/";
  return {{at + "memory.limit_in_bytes", limit},
          {at + "memory.usage_in_bytes", bytes(usage)},
          {at + "memory.stat",
           "cache 4096\nrss 8192\ninactive_file 4096\nactive_file 0\n"
           "total_cache " +
               std::to_string((inactiveFile + activeFile) * MiB) + "\ntotal_inactive_file " +
               std::to_string(inactiveFile * MiB) + "\ntotal_active_file " +
               std::to_string(activeFile * MiB) + "\n"}};
}
Files v2Group(const std::string& dir, const std::string& max, long long current = 0,
              long long inactiveFile = 0, long long activeFile = 0) {
  const std::string at = "sys/fs/cgroup" + dir + "/";
  return {
      {at + "memory.max", max},
      {at + "memory.current", bytes(current)},
      {at + "memory.stat", "anon 8192\nfile " + std::to_string((inactiveFile + activeFile) * MiB) +
                               "\ninactive_anon 0\nactive_anon 8192\ninactive_file " +
                               std::to_string(inactiveFile * MiB) + "\nactive_file " +
                               std::to_string(activeFile * MiB) + "\n"}};
}
const std::string unlimitedV1 = "9223372036854771712\n";

struct Row {
  const char* name = "";
  Files files{};
  int size = 2897;
  int nbThreads = 0;
  int fits = 0;  // of matrix A, matrix B, matrix C and the workers
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// A test in a tree of its own files.
class MemoryTree : public harness::ProgramTest {
 protected:
  // Writes the tree of `files` in work().
  void writeTree(const Files& files) {
    std::set<std::string> written;
    for (const File& file : files) {
      if (!written.insert(file.path).second) continue;
      const fs::path place = work() / file.path;
      fs::create_directories(place.parent_path());
      if (file.text == unreadable)
        fs::create_directory(place);
      else
        writeFile(file.path, file.text);
    }
  }
};

class MemoryCheck : public MemoryTree, public ::testing::WithParamInterface<Row> {};

TEST_P(MemoryCheck, CountsWhatFits) {
  const Row& c = GetParam();
  writeTree(c.files);
  const std::string proc = (work() / "proc").string(), root = work().string();
  EXPECT_EQ(allocationsThatFit(c.size, c.nbThreads, {.proc = proc.c_str(), .root = root.c_str()}),
            c.fits);
}

const std::vector<Row> rows = {
    // cgroup v1. The room is the limit less what is used and cannot be dropped: 256 MiB
    // less 100 used, of which 50 are page cache, leaves 206 MiB, enough for the three.
    {.name = "v1PageCacheIsNotCounted",
     .files = machine() + v1("/a/b") + v1Group("/a/b", bytes(256), 100, 30, 20),
     .fits = 4},
    {.name = "v1UsageIsCounted",
     .files = machine() + v1("/a/b") + v1Group("/a/b", bytes(256), 100),
     .fits = 2},
    {.name = "v1WorkersThatFit",
     .files = machine() + v1("/a/b") + v1Group("/a/b", bytes(256), 100, 30, 20),
     .nbThreads = 100,
     .fits = 4},
    {.name = "v1WorkersBeyondTheRoom",
     .files = machine() + v1("/a/b") + v1Group("/a/b", bytes(256), 100, 30, 20),
     .nbThreads = 1000,
     .fits = 3},
    {.name = "negativeCountHasNoWorkers",
     .files = machine() + v1("/a/b") + v1Group("/a/b", bytes(256), 100, 30, 20),
     .nbThreads = -1000,
     .fits = 4},
    {.name = "negativeSizeAsItsSquare",
     .files = machine() + v1("/a/b") + v1Group("/a/b", bytes(256), 100),
     .size = -2897,
     .fits = 2},
    {.name = "notEvenMatrixA",
     .files = machine() + v1("/a/b") + v1Group("/a/b", bytes(60)),
     .fits = 0},
    {.name = "matrixAOnly",
     .files = machine() + v1("/a/b") + v1Group("/a/b", bytes(100)),
     .fits = 1},
    {.name = "sizeZeroWithWorkers",
     .files = machine() + v1("/a/b") + v1Group("/a/b", bytes(60)),
     .size = 0,
     .nbThreads = 1000,
     .fits = 4},
    // Every cgroup above counts, up to the mount's own directory: here a parent's limit
    // below the child's, then one at the top whose usage is that of the whole machine.
    {.name = "v1ParentLimitBelowTheChilds",
     .files = machine() + v1("/a/b") + v1Group("/a/b", bytes(1024)) + v1Group("/a", bytes(160)) +
              v1Group("", unlimitedV1, 2000),
     .fits = 2},
    {.name = "v1TopLimitCounts",
     .files =
         machine() + v1("/a/b") + v1Group("/a/b", unlimitedV1) + v1Group("", bytes(3000), 2850),
     .fits = 2},
    // A mount that shows the hierarchy from /docker/c1 down, as in a container: the cgroup
    // /docker/c1/job is the mount's job/, and the mount's own directory is /docker/c1.
    {.name = "nestedMountRootLimitBelowIt",
     .files = machine() + v1("/docker/c1/job", "/docker/c1") + v1Group("/job", bytes(160)) +
              v1Group("", unlimitedV1),
     .fits = 2},
    {.name = "nestedMountRootLimitAtIt",
     .files = machine() + v1("/docker/c1/job", "/docker/c1") + v1Group("/job", unlimitedV1) +
              v1Group("", bytes(160)),
     .fits = 2},
    {.name = "cgroupOutsideTheMountSetsNoBound",
     .files = machine() + v1("/docker/c10/job", "/docker/c1") + v1Group("/job", bytes(160)) +
              v1Group("/docker/c10/job", bytes(160)),
     .fits = 4},
    // cgroup v2: memory.max, memory.current, and the stat's counts without "total_".
    {.name = "v2PageCacheIsNotCounted",
     .files =
         machine() + v2("/user.slice/job") + v2Group("/user.slice/job", bytes(256), 100, 30, 20),
     .fits = 4},
    {.name = "v2UsageIsCounted",
     .files = machine() + v2("/user.slice/job") + v2Group("/user.slice/job", bytes(256), 100),
     .fits = 2},
    {.name = "v2MaxSetsNoBoundButTheParentDoes",
     .files = machine() + v2("/user.slice/job") + v2Group("/user.slice/job", "max\n") +
              v2Group("/user.slice", bytes(160)),
     .fits = 2},
    {.name = "v2MaxEverywhere",
     .files = machine() + v2("/user.slice/job") + v2Group("/user.slice/job", "max\n") +
              v2Group("/user.slice", "max\n"),
     .fits = 4},
    {.name = "v2NestedMountRoot",
     .files = machine() + v2("/lxc/c1/job", "/lxc/c1") + v2Group("/job", "max\n") +
              v2Group("", bytes(160)),
     .fits = 2},
    // The machine: what it has available and its free swap.
    {.name = "machineAvailableMemory",
     .files =
         Files{{"proc/meminfo", "MemAvailable:     153600 kB\nSwapFree:              0 kB\n"}} +
         machine() + v1("/a/b"),
     .fits = 2},
    {.name = "machineFreeSwapCounts",
     .files =
         Files{{"proc/meminfo", "MemAvailable:     153600 kB\nSwapFree:          61440 kB\n"}} +
         machine() + v1("/a/b"),
     .fits = 4},
    // Huge pages: 196 MiB hold the three matrices in small pages, not rounded up to huge
    // ones. Without the file the kernel has none.
    {.name = "hugePagesOnRequest",
     .files = machine() + v1("/a/b") + v1Group("/a/b", bytes(196)),
     .fits = 2},
    {.name = "hugePagesAlways",
     .files = machine("[always] madvise never") + v1("/a/b") + v1Group("/a/b", bytes(196)),
     .fits = 2},
    {.name = "hugePagesNever",
     .files = machine("always madvise [never]") + v1("/a/b") + v1Group("/a/b", bytes(196)),
     .fits = 4},
    // Each matrix's page tables count, 8 bytes for every 4 KiB page: three matrices of
    // 2897 x 2897 doubles in small pages take 3 x 67,141,632 bytes, and their tables
    // 3 x 131,136 more. A limit of 202,000,000 bytes holds the three with the process's own
    // half MiB, but not with their tables too.
    {.name = "pageTablesCount",
     .files = machine("always madvise [never]") + v1("/a/b") + v1Group("/a/b", "202000000\n"),
     .fits = 2},
    // Exactly the room that the three need with their tables, 3 x 67,272,768 bytes, and the
    // process's 524,288: all fits. One byte less, and matrix C does not.
    {.name = "exactlyTheRoomNeeded",
     .files = machine("always madvise [never]") + v1("/a/b") + v1Group("/a/b", "202342592\n"),
     .fits = 4},
    {.name = "oneByteLessThanNeeded",
     .files = machine("always madvise [never]") + v1("/a/b") + v1Group("/a/b", "202342591\n"),
     .fits = 2},
    {.name = "hugePagesUnknown",
     .files = Files{{"sys/kernel/mm/transparent_hugepage/enabled", unreadable}} + machine() +
              v1("/a/b") + v1Group("/a/b", bytes(196)),
     .fits = 4},
    // What cannot be read sets no bound; a usage or stat that cannot be read counts as
    // nothing used or nothing to drop.
    {.name = "limitUnreadable",
     .files = Files{{"sys/fs/cgroup/memory/a/b/memory.limit_in_bytes", unreadable}} + machine() +
              v1("/a/b") + v1Group("/a/b", bytes(100)),
     .fits = 4},
    {.name = "usageUnreadable",
     .files = Files{{"sys/fs/cgroup/memory/a/b/memory.usage_in_bytes", unreadable}} + machine() +
              v1("/a/b") + v1Group("/a/b", bytes(160), 100),
     .fits = 2},
    {.name = "statUnreadable",
     .files = Files{{"sys/fs/cgroup/memory/a/b/memory.stat", unreadable}} + machine() + v1("/a/b") +
              v1Group("/a/b", bytes(256), 100, 30, 20),
     .fits = 2},
    {.name = "ownCgroupUnknown",
     .files = Files{{"proc/self/cgroup", unreadable}} + machine() + v1("/a/b") +
              v1Group("/a/b", bytes(100)),
     .fits = 4},
    {.name = "mountsUnknown",
     .files = Files{{"proc/self/mountinfo", unreadable}} + machine() + v1("/a/b") +
              v1Group("/a/b", bytes(100)),
     .fits = 4},
    {.name = "nothingReadable", .files = {}, .nbThreads = 1000000, .fits = 4},
};

INSTANTIATE_TEST_SUITE_P(Threads, MemoryCheck, ::testing::ValuesIn(rows), harness::RowName());

// What the process can still be given, term by term, in bytes: each row's room is worked
// out by hand from the round numbers of its files (in MiB), in the comment beside it.
struct RoomRow {
  const char* name = "";
  Files files{};
  std::uint64_t room = 0;  // bytes
};
void PrintTo(const RoomRow& row, std::ostream* os) { *os << row.name; }

class MemoryRoom : public MemoryTree, public ::testing::WithParamInterface<RoomRow> {};

TEST_P(MemoryRoom, IsTheLeastThatIsLeft) {
  const RoomRow& c = GetParam();
  writeTree(c.files);
  const std::string proc = (work() / "proc").string(), root = work().string();
  EXPECT_EQ(memory::room({.proc = proc.c_str(), .root = root.c_str()}), c.room);
}

// The machine has far more than any cgroup below (meminfo of machine()), but in its rows.
const std::uint64_t M = MiB;
const std::vector<RoomRow> rooms = {
    // cgroup v1: 1000 limit - 300 used = 700.
    {.name = "v1LimitLessUsage",
     .files = machine() + v1("/a") + v1Group("/a", bytes(1000), 300),
     .room = 700 * M},
    // 300 used, of which 50 + 30 are page cache: 1000 - (300 - 80) = 780.
    {.name = "v1PageCacheLeftOut",
     .files = machine() + v1("/a") + v1Group("/a", bytes(1000), 300, 50, 30),
     .room = 780 * M},
    // The inactive page cache alone: 1000 - (300 - 80) = 780.
    {.name = "v1InactiveFilesLeftOut",
     .files = machine() + v1("/a") + v1Group("/a", bytes(1000), 300, 80, 0),
     .room = 780 * M},
    // The active page cache alone: 1000 - (300 - 80) = 780.
    {.name = "v1ActiveFilesLeftOut",
     .files = machine() + v1("/a") + v1Group("/a", bytes(1000), 300, 0, 80),
     .room = 780 * M},
    // 60 used, less than its 50 + 30 of page cache: nothing kept, the whole 1000.
    {.name = "v1UsageBelowItsPageCache",
     .files = machine() + v1("/a") + v1Group("/a", bytes(1000), 60, 50, 30),
     .room = 1000 * M},
    // 150 used beyond a limit of 100: none left.
    {.name = "v1UsageBeyondTheLimit",
     .files = machine() + v1("/a") + v1Group("/a", bytes(100), 150),
     .room = 0},
    // The child leaves 1000 - 100 = 900, its parent 500 - 400 = 100: 100.
    {.name = "v1ParentLeavesLess",
     .files = machine() + v1("/a/b") + v1Group("/a/b", bytes(1000), 100) +
              v1Group("/a", bytes(500), 400) + v1Group("", unlimitedV1),
     .room = 100 * M},
    // The child leaves 200 - 50 = 150, its parent 500 - 100 = 400: 150.
    {.name = "v1ChildLeavesLess",
     .files = machine() + v1("/a/b") + v1Group("/a/b", bytes(200), 50) +
              v1Group("/a", bytes(500), 100) + v1Group("", unlimitedV1),
     .room = 150 * M},
    // cgroup v2, the same terms: 1000 - 300 = 700.
    {.name = "v2LimitLessUsage",
     .files = machine() + v2("/a") + v2Group("/a", bytes(1000), 300),
     .room = 700 * M},
    {.name = "v2PageCacheLeftOut",
     .files = machine() + v2("/a") + v2Group("/a", bytes(1000), 300, 50, 30),
     .room = 780 * M},
    {.name = "v2InactiveFilesLeftOut",
     .files = machine() + v2("/a") + v2Group("/a", bytes(1000), 300, 80, 0),
     .room = 780 * M},
    {.name = "v2ActiveFilesLeftOut",
     .files = machine() + v2("/a") + v2Group("/a", bytes(1000), 300, 0, 80),
     .room = 780 * M},
    {.name = "v2UsageBelowItsPageCache",
     .files = machine() + v2("/a") + v2Group("/a", bytes(1000), 60, 50, 30),
     .room = 1000 * M},
    {.name = "v2UsageBeyondTheLimit",
     .files = machine() + v2("/a") + v2Group("/a", bytes(100), 150),
     .room = 0},
    // "max" sets no bound; the parent leaves 500 - 100 = 400.
    {.name = "v2MaxThenTheParent",
     .files =
         machine() + v2("/a/b") + v2Group("/a/b", "max\n", 30) + v2Group("/a", bytes(500), 100),
     .room = 400 * M},
    // The machine: 2000 available and 1000 of free swap, below every cgroup: 3000.
    {.name = "machineAvailableAndSwap",
     .files =
         Files{{"proc/meminfo", "MemAvailable:    2048000 kB\nSwapFree:        1024000 kB\n"}} +
         machine() + v1("/a") + v1Group("/a", bytes(8000)),
     .room = 3000 * M},
    // 100 available is less than the 1000 - 300 = 700 that the cgroup leaves: 100.
    {.name = "machineBelowTheCgroup",
     .files =
         Files{{"proc/meminfo", "MemAvailable:     102400 kB\nSwapFree:              0 kB\n"}} +
         machine() + v1("/a") + v1Group("/a", bytes(1000), 300),
     .room = 100 * M},
    // A process in both versions' memory cgroups: v1 leaves 1000 - 300 = 700, v2
    // 900 - 100 = 800: 700.
    {.name = "bothVersionsTheLeast",
     .files = machine() +
              Files{{"proc/self/cgroup", "4:memory:/a\n0::/b\n"},
                    {"proc/self/mountinfo",
                     "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
                     "42 32 0:39 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"}} +
              v1Group("/a", bytes(1000), 300) + v2Group("/b", bytes(900), 100),
     .room = 700 * M},
    // Nothing can be read: no bound.
    {.name = "nothingReadable", .files = {}, .room = memory::noBound},
};

INSTANTIATE_TEST_SUITE_P(Threads, MemoryRoom, ::testing::ValuesIn(rooms), harness::RowName());

}  // namespace
