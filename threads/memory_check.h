// parmatmul's memory check: whether a run's matrices and workers fit in the memory this
// process can still be given.
//
// Linux gives memory when a page is first touched, not when it is allocated: the blocks
// of a product too large for the machine's free memory, or for the process's memory
// cgroup, are still allocated, and the kernel's OOM killer then ends a process with
// SIGKILL while the fill touches them. So parmatmul compares what the run will touch with
// what is left before it allocates anything.
#pragma once

// Where the check reads the system's state; a test points both at a tree of its own.
struct MemoryFiles {
    const char* proc = "/proc";  // meminfo, self/cgroup and self/mountinfo
    const char* root = "";       // put before every other path: the mount points that
                                 // mountinfo names, and /sys/kernel/mm/transparent_hugepage
};

// How many of a run's four allocations, in the order parmatmul makes them, fit together
// in what this process can still be given: matrix A, matrix B and matrix C, 8 * size *
// size bytes each, then the workers, nbThreads records and threads (none when nbThreads
// is 0 or less). 4 when all fit; 0 when not even matrix A does.
int allocationsThatFit(int size, int nbThreads, const MemoryFiles& files = {});
