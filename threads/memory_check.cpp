// parmatmul's memory check. What is left is the least of three figures:
// - the machine's: MemAvailable and SwapFree in /proc/meminfo;
// - the memory cgroup's, for the process's cgroup and each one above it up to the root of
//   the mount that shows it (cgroup v1 and v2): its limit less what it uses and cannot
//   give back. The usage counts the page cache of its files, which the kernel can drop
//   to make room; that cache (inactive_file and active_file in memory.stat) is left
//   out. Swap beside a cgroup's limit is not counted;
// - the address space that the soft limit RLIMIT_AS leaves beside what the process has
//   mapped (/proc/self/statm).
// A figure whose files cannot be read sets no bound; a cgroup's usage or memory.stat that
// cannot be read counts as none used or none droppable.
#include "memory_check.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint64_t noBound = UINT64_MAX;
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

// The lines of the file `path`, without their newlines; none when it cannot be read.
std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) return lines;
    char* line = nullptr;
    size_t capacity = 0;
    for (ssize_t length; (length = getline(&line, &capacity, file)) != -1;)
        lines.emplace_back(line, static_cast<size_t>(length) - (line[length - 1] == '\n' ? 1 : 0));
    free(line);
    fclose(file);
    return lines;
}

// The number at the start of `text`, or noBound when it starts with none ("max").
uint64_t numberAt(const char* text) {
    char* end = nullptr;
    unsigned long long value = strtoull(text, &end, 10);
    return end == text ? noBound : value;
}

// The number at the start of the file `path`; noBound when it cannot be read or holds none.
uint64_t numberIn(const std::string& path) {
    std::vector<std::string> lines = linesOf(path);
    return lines.empty() ? noBound : numberAt(lines[0].c_str());
}

// The number after `name` in the file `path` of lines "NAME NUMBER" (memory.stat) or
// "NAME: NUMBER kB" (meminfo); noBound when the file or the line is missing.
uint64_t fieldIn(const std::string& path, const std::string& name) {
    for (const std::string& line : linesOf(path)) {
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
            (line[name.size()] == ' ' || line[name.size()] == ':'))
            return numberAt(line.c_str() + name.size() + 1);
    }
    return noBound;
}

// Whether the comma-separated `list` (of controllers, or of mount options) holds "memory".
bool listsMemory(const std::string& list) {
    return ("," + list + ",").find(",memory,") != std::string::npos;
}

// Field `n` (from 0) of the blank-separated `line`; empty when it has fewer.
std::string fieldOf(const std::string& line, int n) {
    size_t start = line.find_first_not_of(' ');
    for (int i = 0; i < n && start != std::string::npos; i++)
        start = line.find_first_not_of(' ', line.find(' ', start));
    if (start == std::string::npos) return "";
    return line.substr(start, line.find(' ', start) - start);
}

// Where a mount shows this process's memory cgroup (v2 or v1): the mount's directory
// and, below it, the cgroup's. Both empty when the process's place or a mount that shows
// it cannot be found.
struct CgroupPlace {
    std::string mount, cgroup;
};
CgroupPlace cgroupPlace(const MemoryFiles& files, bool v2) {
    // /proc/self/cgroup: "ID:CONTROLLERS:PATH", with ID 0 and no controllers for v2.
    std::string path;
    for (const std::string& line : linesOf(std::string(files.proc) + "/self/cgroup")) {
        size_t first = line.find(':'), second = line.find(':', first + 1);
        if (second == std::string::npos) continue;
        bool memory = v2 ? line.compare(0, second + 1, "0::") == 0
                         : listsMemory(line.substr(first + 1, second - first - 1));
        if (memory && path.empty()) path = line.substr(second + 1);
    }
    if (path.empty()) return {};

    // /proc/self/mountinfo: "ID PARENT DEVICE ROOT MOUNT_POINT OPTIONS... - TYPE SOURCE
    // SUPER_OPTIONS". The mount shows the hierarchy from its directory ROOT down, so the
    // cgroup lies MOUNT_POINT/(PATH less ROOT) when ROOT leads PATH.
    CgroupPlace place;
    for (const std::string& line : linesOf(std::string(files.proc) + "/self/mountinfo")) {
        size_t dash = line.find(" - ");
        if (dash == std::string::npos || !place.mount.empty()) continue;
        std::string type = fieldOf(line.substr(dash + 3), 0);
        std::string superOptions = fieldOf(line.substr(dash + 3), 2);
        bool memory = v2 ? type == "cgroup2" : type == "cgroup" && listsMemory(superOptions);
        std::string root = fieldOf(line, 3) == "/" ? "" : fieldOf(line, 3);
        bool inside = path.compare(0, root.size(), root) == 0 &&
                      (path.size() == root.size() || path[root.size()] == '/');
        if (memory && inside) {
            place.mount = std::string(files.root) + fieldOf(line, 4);
            place.cgroup = place.mount + path.substr(root.size());
        }
    }
    while (place.cgroup.size() > place.mount.size() && place.cgroup.back() == '/')
        place.cgroup.pop_back();
    return place;
}

// What the memory cgroup of this process (v2 or v1) and those above it can still give.
uint64_t cgroupRoom(const MemoryFiles& files, bool v2) {
    CgroupPlace place = cgroupPlace(files, v2);
    if (place.mount.empty()) return noBound;
    uint64_t room = noBound;
    // From the process's cgroup up to the mount's directory, the last one read.
    for (std::string level = place.cgroup;;) {
        uint64_t limit = numberIn(level + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
        if (limit != noBound) {
            uint64_t used = numberIn(level + (v2 ? "/memory.current" : "/memory.usage_in_bytes"));
            const std::string stat = level + "/memory.stat";
            uint64_t inactive = fieldIn(stat, v2 ? "inactive_file" : "total_inactive_file");
            uint64_t active = fieldIn(stat, v2 ? "active_file" : "total_active_file");
            uint64_t droppable =
                (inactive == noBound ? 0 : inactive) + (active == noBound ? 0 : active);
            uint64_t kept = used == noBound ? 0 : used > droppable ? used - droppable : 0;
            room = std::min(room, limit > kept ? limit - kept : 0);
        }
        if (level.size() <= place.mount.size()) return room;
        level.resize(level.rfind('/'));
    }
}

}  // namespace

int allocationsThatFit(int size, int nbThreads, const MemoryFiles& files) {
    const uint64_t pageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const std::string meminfo = std::string(files.proc) + "/meminfo";
    uint64_t available = fieldIn(meminfo, "MemAvailable");
    uint64_t swapFree = fieldIn(meminfo, "SwapFree");
    uint64_t room =
        available == noBound || swapFree == noBound ? noBound : (available + swapFree) * KiB;
    room = std::min({room, cgroupRoom(files, false), cgroupRoom(files, true)});
    // Under RLIMIT_AS the allocation itself fails, with the same report; it is counted here
    // too, so that the report names the first matrix that cannot be had, not a later one
    // that the machine's memory or the cgroup's would refuse first.
    rlimit addressSpace;
    if (getrlimit(RLIMIT_AS, &addressSpace) == 0 && addressSpace.rlim_cur != RLIM_INFINITY) {
        uint64_t pages = numberIn(std::string(files.proc) + "/self/statm");  // the pages mapped
        uint64_t mapped = pages == noBound ? 0 : pages * pageSize;
        room = std::min(room, addressSpace.rlim_cur > mapped ? addressSpace.rlim_cur - mapped : 0);
    }

    // A matrix of at least one huge page asks for huge pages (madvise); where the kernel
    // grants them, the fill touches the whole rounded block, else its small pages. Its
    // page tables take 8 bytes for every 4 KiB, and a huge page keeps one page-table page
    // in reserve: 1/512 of the block either way.
    std::vector<std::string> modes =
        linesOf(std::string(files.root) + "/sys/kernel/mm/transparent_hugepage/enabled");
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
