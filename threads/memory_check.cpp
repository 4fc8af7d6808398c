// parmatmul's memory check (memory_check.h): what a run needs, against what is left.
#include "memory_check.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using memory::noBound;
constexpr uint64_t KiB = 1024;
constexpr uint64_t hugePage = uint64_t{2} << 20;

// What the process still touches after the check besides the matrices and the workers:
// its output buffer and the allocator's records. A whole run on one cell, what it held
// before the check included, peaks at 512 KiB in a memory cgroup of its own (Linux 6.18
// on x86-64, glibc 2.36).
constexpr uint64_t processAfterCheck = 512 * KiB;
// What one worker costs while it lives, its record included. Measured on Linux 6.18 on
// x86-64 with glibc 2.36, in a memory cgroup, with 2000 to 16000 threads alive: 34 KiB a
// thread, 26 KiB of it kernel memory (its 16 KiB kernel stack, the kernel's records of it,
// page tables) and 8 KiB the two pages of its stack that it touches. The rest of its
// 8 MiB stack is only reserved and costs nothing until touched.
constexpr uint64_t perWorker = 40 * KiB;

}  // namespace

int allocationsThatFit(int size, int nbThreads, const MemoryFiles& files) {
    const uint64_t pageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t room = memory::room(files);
    // Under RLIMIT_AS the allocation itself fails, with the same report; it is counted here
    // too, so that the report names the first matrix that cannot be had, not a later one
    // that the machine's memory or the cgroup's would refuse first.
    rlimit addressSpace;
    if (getrlimit(RLIMIT_AS, &addressSpace) == 0 && addressSpace.rlim_cur != RLIM_INFINITY) {
        // The pages mapped.
        uint64_t pages = memory::numberIn(std::string(files.proc) + "/self/statm");
        uint64_t mapped = pages == noBound ? 0 : pages * pageSize;
        room = std::min(room, addressSpace.rlim_cur > mapped ? addressSpace.rlim_cur - mapped : 0);
    }

    // A matrix of at least one huge page asks for huge pages (madvise); where the kernel
    // grants them, the fill touches the whole rounded block, else its small pages. Its
    // page tables take 8 bytes for every 4 KiB, and a huge page keeps one page-table page
    // in reserve: 1/512 of the block either way.
    std::vector<std::string> modes =
        memory::linesOf(std::string(files.root) + "/sys/kernel/mm/transparent_hugepage/enabled");
    bool huge = !modes.empty() && modes[0].find("[never]") == std::string::npos;
    const uint64_t bytes = uint64_t{8} * static_cast<uint64_t>(int64_t{size} * size);
    const uint64_t page = huge && bytes >= hugePage ? hugePage : pageSize;
    const uint64_t touched = (bytes + page - 1) / page * page;
    const uint64_t matrix = touched + touched / 512;

    uint64_t needed = processAfterCheck;
    for (int fit = 0; fit < 3; fit++) {
        needed += matrix;
        if (needed > room) return fit;
    }
    if (nbThreads > 0) needed += static_cast<uint64_t>(nbThreads) * perWorker;
    return needed > room ? 3 : 4;
}
