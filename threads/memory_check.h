// parmatmul's memory check: whether a run's matrices and workers fit in the memory this
// process can still be given.
//
// Linux gives memory when a page is first touched, not when it is allocated: the blocks
// of a product too large for the machine's free memory, or for the process's memory
// cgroup, are still allocated, and the kernel's OOM killer then ends a process with
// SIGKILL while the fill touches them. So parmatmul compares what the run will touch with
// what is left before it allocates anything.
//
// Two parts: memory_cgroup.cpp finds the process's cgroups and what the machine and its
// memory cgroups can still give (the tests size their own cgroups and the suite's share of
// memory with it too); memory_check.cpp counts what a run needs against that.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Where the check reads the system's state; a test points both at a tree of its own.
struct MemoryFiles {
    const char* proc = "/proc";  // meminfo, self/cgroup and self/mountinfo
    const char* root = "";       // put before every other path: the mount points that
                                 // mountinfo names, and /sys/kernel/mm/transparent_hugepage
};

// How many of a run's four allocations, in the order parmatmul makes them, fit together
// in what this process can still be given: matrix A, matrix B and matrix C, 8 * size *
// size bytes each, then the workers, nbThreads records and threads (none when nbThreads
// is 0 or less). 4 when all fit; 0 when not even matrix A does. What is left is the least
// of memory::room() and the address space that the soft limit RLIMIT_AS leaves beside
// what the process has mapped (/proc/self/statm).
int allocationsThatFit(int size, int nbThreads, const MemoryFiles& files = {});

namespace memory {

// No bound: a figure that cannot be read, or a limit of "max".
inline constexpr uint64_t noBound = UINT64_MAX;

// Where a mount shows one of this process's cgroups: the mount's directory and, below it,
// the cgroup's. `controller` names the v1 hierarchy of that controller ("memory", "pids");
// empty, it asks for the cgroup of v2, whatever its controllers. Both empty when the
// process's place or a mount that shows it cannot be found.
struct CgroupPlace {
    std::string mount, cgroup;
};
CgroupPlace cgroupPlace(const std::string& controller, const MemoryFiles& files = {});

// This process's memory cgroup: in v2 where the memory controller is available there (its
// cgroup.controllers lists memory), else in v1 where its memory.limit_in_bytes can be
// read; an empty place where neither.
struct MemoryCgroup {
    CgroupPlace place;
    bool v2 = false;
};
MemoryCgroup memoryCgroup(const MemoryFiles& files = {});

// What the memory cgroup `place.cgroup` and those above it, up to the mount's directory,
// can still give, in cgroup v2 or v1: the least, over them, of a limit less what that
// cgroup uses and cannot give back. Its usage counts the page cache of its files, which
// the kernel can drop to make room; that cache (inactive_file and active_file in
// memory.stat, total_ in v1) is left out. Swap beside a cgroup's limit is not counted. A
// limit that cannot be read sets no bound; a usage or memory.stat that cannot be read
// counts as none used or none droppable.
uint64_t cgroupRoom(const CgroupPlace& place, bool v2);

// What this process can still be given: the least of the machine's (MemAvailable and
// SwapFree in /proc/meminfo) and its memory cgroups' in v1 and v2 (cgroupRoom of its own).
uint64_t room(const MemoryFiles& files = {});

// The lines of the file `path`, without their newlines; none when it cannot be read.
std::vector<std::string> linesOf(const std::string& path);
// The number at the start of the file `path`; noBound when it cannot be read or holds none.
uint64_t numberIn(const std::string& path);

}  // namespace memory
