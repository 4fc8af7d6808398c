// parmatmul: a matrix product shared out among POSIX threads, and timed.
//
//   usage: parmatmul size nb_threads
//   run:   ./parmatmul 1000 1         ./parmatmul 1000 4         ./parmatmul 1000 30
//
// Two size x size matrices are filled with pseudo-random numbers in [0, 1]; then the
// cells of their product are dealt out cyclically among nb_threads workers: worker w
// computes cells w, w + nb_threads, w + 2 nb_threads, ... Each worker reads the two factors
// and writes only its own cells, so the only synchronisation is creating and joining the
// threads. Notice that the duration printed covers exactly the creations, the work and
// the joins: it halves from one worker to two, but with many workers it falls far less
// than their number, since they then wait on memory rather than on the additions. A count
// of 0 or less creates no worker and times two back-to-back clock readings.
// Memory is overcommitted: matrices larger than the machine, its cgroup or RLIMIT_AS can
// give would still be allocated, and the process killed without a word once the fill
// touches their pages. So the three matrices, 8 * size * size bytes each, are first
// compared with what the system can give, and a product that cannot fit is refused with
// the name of the first matrix that does not ("matrix B: Cannot allocate memory").
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

typedef struct _ThreadInfo {
    pthread_t th;         // written by pthread_create, read by pthread_join
    int size;             // the matrix dimension
    int nbThreads;        // the number of workers: the step of each worker's walk
    const double* A;      // the factors, read only
    const double* B;
    double* C;            // the product: each worker writes only its own cells
    int index;            // the worker's number, and the first cell of its walk
} ThreadInfo;

// The cell count size * size must fit an int: 46340 * 46340 does, 46341 * 46341 does not.
constexpr long maxSize = 46340;
static_assert(maxSize * maxSize <= INT_MAX && (maxSize + 1) * (maxSize + 1) > INT_MAX);
static_assert(RAND_MAX == 2147483647, "the factors are rand() / 2147483647.0, in [0, 1]");

inline double getTime() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

void* task2(void* arg) {
    const ThreadInfo* info = static_cast<const ThreadInfo*>(arg);
    const int n = info->size;
    const int step = info->nbThreads;
    const int cellCount = n * n;
    const double* A = info->A;
    const double* B = info->B;
    double* C = info->C;
    for (int i = info->index; i < cellCount; i += step) {
        int row = i / n;
        int column = i % n;
        double sum = 0.0;
        // Along a row of A, down a column of B: every step in B is a new cache line.
        for (int k = 0; k < n; k++) sum += A[row * n + k] * B[k * n + column];
        C[i] = sum;
        if (i >= cellCount - step) break;  // the next cell would be at or past the count
    }
    return nullptr;
}

// One matrix block of `bytes`. A block of at least one huge page starts on a huge-page
// boundary and asks for huge pages: the walk down a column of B crosses a 4 KiB page at
// every step, and with 2 MiB pages far fewer of those crossings miss the address cache.
// The request is a hint; where the kernel has no huge pages the block is used as it is.
// Returns 0 or the error number of the failed allocation.
int allocMatrix(double** block, size_t bytes) {
    constexpr size_t hugePage = size_t{2} << 20;
    if (bytes < hugePage) {
        void* p = malloc(bytes == 0 ? 1 : bytes);
        if (p == nullptr) return errno;
        *block = static_cast<double*>(p);
        return 0;
    }
    size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
    void* p = nullptr;
    int rc = posix_memalign(&p, hugePage, rounded);
    if (rc != 0) return rc;
    (void)madvise(p, rounded, MADV_HUGEPAGE);  // only a hint: its result changes nothing
    *block = static_cast<double*>(p);
    return 0;
}

// Reads a decimal integer as "%d" would (leading blanks and a sign accepted, anything
// after the digits ignored), but without undefined behaviour for numbers out of range:
// those are saturated to LONG_MIN or LONG_MAX. False when there are no digits at all.
bool readNumber(const char* text, long* value) {
    char* end = nullptr;
    *value = strtol(text, &end, 10);
    return end != text;
}

constexpr uint64_t noBound = UINT64_MAX;

// The number at the start of the file `path`, or noBound when the file cannot be read or
// starts with no number (memory.max holds "max" when no limit is set).
uint64_t numberIn(const char* path) {
    FILE* file = fopen(path, "r");
    if (file == nullptr) return noBound;
    std::array<char, 64> text{};
    bool got = fgets(text.data(), static_cast<int>(text.size()), file) != nullptr;
    fclose(file);
    char* end = text.data();
    unsigned long long value = got ? strtoull(text.data(), &end, 10) : 0;
    return end == text.data() ? noBound : value;
}

// Whether the comma-separated `list` (of controllers, or of mount options) holds "memory".
bool listsMemory(const char* list) {
    for (;;) {
        size_t length = strcspn(list, ",\n");
        if (length == 6 && strncmp(list, "memory", 6) == 0) return true;
        if (list[length] != ',') return false;
        list += length + 1;
    }
}

// The lowest memory limit set on this process's cgroup or on a cgroup above it, up to the
// root of the mount that shows the hierarchy: in memory.max for cgroup v2, in
// memory.limit_in_bytes for the memory controller of cgroup v1. noBound when none is set,
// or when the hierarchy or the process's place in it cannot be read.
uint64_t cgroupLimit(bool v2) {
    std::array<char, 4096> root{}, mountPoint{}, cgroup{};
    char* line = nullptr;
    size_t capacity = 0;
    // /proc/self/mountinfo: "ID PARENT DEVICE ROOT MOUNT_POINT OPTIONS... - TYPE SOURCE OPTIONS"
    bool mounted = false;
    FILE* file = fopen("/proc/self/mountinfo", "r");
    while (file != nullptr && !mounted && getline(&line, &capacity, file) != -1) {
        std::array<char, 64> type{};
        std::array<char, 1024> options{};
        const char* tail = strstr(line, " - ");
        if (tail == nullptr || sscanf(tail, " - %63s %*s %1023s", type.data(), options.data()) != 2) continue;
        mounted = v2 ? strcmp(type.data(), "cgroup2") == 0
                     : strcmp(type.data(), "cgroup") == 0 && listsMemory(options.data());
        mounted = mounted && sscanf(line, "%*s %*s %*s %4095s %4095s", root.data(), mountPoint.data()) == 2;
    }
    if (file != nullptr) fclose(file);
    // /proc/self/cgroup: "ID:CONTROLLERS:PATH", with ID 0 and no controllers for v2.
    bool member = false;
    file = fopen("/proc/self/cgroup", "r");
    while (file != nullptr && !member && getline(&line, &capacity, file) != -1) {
        char* controllers = strchr(line, ':');
        char* path = controllers == nullptr ? nullptr : strchr(controllers + 1, ':');
        if (path == nullptr) continue;
        *path++ = '\0';  // now line is "ID:CONTROLLERS" and path "PATH\n"
        member = v2 ? strcmp(line, "0:") == 0 : listsMemory(controllers + 1);
        path[strcspn(path, "\n")] = '\0';
        snprintf(cgroup.data(), cgroup.size(), "%s", path);
    }
    if (file != nullptr) fclose(file);
    free(line);
    if (!mounted || !member) return noBound;

    // The mount shows the hierarchy from its directory ROOT down; the cgroup must lie there.
    size_t skipped = strcmp(root.data(), "/") == 0 ? 0 : strlen(root.data());
    const char* below = cgroup.data() + skipped;
    if (strncmp(cgroup.data(), root.data(), skipped) != 0 || (*below != '/' && *below != '\0')) return noBound;
    uint64_t limit = noBound;
    std::array<char, 2 * 4096 + 32> limitFile{};  // the mount point, the cgroup, the file name
    for (int length = static_cast<int>(strlen(below));;) {
        snprintf(limitFile.data(), limitFile.size(), "%s%.*s/%s", mountPoint.data(), length, below,
                 v2 ? "memory.max" : "memory.limit_in_bytes");
        limit = std::min(limit, numberIn(limitFile.data()));
        if (length == 0) return limit;
        while (below[--length] != '/') {}  // up to the parent; `below` starts with '/'
    }
}

// How many bytes this process can still be given: the least of the available memory and
// free swap (/proc/meminfo), the memory limit of its cgroup, and what its RLIMIT_AS soft
// limit leaves beside the address space it already uses (/proc/self/statm). Whatever
// cannot be read sets no bound. Memory is overcommitted, so allocations beyond this can
// still succeed; the process is then killed when the fill touches their pages.
uint64_t memoryRoom() {
    uint64_t available = noBound;
    uint64_t swapFree = noBound;
    FILE* file = fopen("/proc/meminfo", "r");
    std::array<char, 256> line{};
    while (file != nullptr && fgets(line.data(), static_cast<int>(line.size()), file) != nullptr) {
        // Lines such as "MemAvailable:   24378028 kB"
        if (strncmp(line.data(), "MemAvailable:", 13) == 0) available = strtoull(line.data() + 13, nullptr, 10);
        if (strncmp(line.data(), "SwapFree:", 9) == 0) swapFree = strtoull(line.data() + 9, nullptr, 10);
    }
    if (file != nullptr) fclose(file);
    uint64_t room = available == noBound || swapFree == noBound ? noBound : (available + swapFree) * 1024;

    room = std::min({room, cgroupLimit(false), cgroupLimit(true)});

    rlimit addressSpace;
    if (getrlimit(RLIMIT_AS, &addressSpace) == 0 && addressSpace.rlim_cur != RLIM_INFINITY) {
        uint64_t pages = numberIn("/proc/self/statm");  // its first number: the pages mapped
        uint64_t used = pages == noBound ? 0 : pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        room = std::min(room, addressSpace.rlim_cur > used ? addressSpace.rlim_cur - used : 0);
    }
    return room;
}

int main(int argc, char* argv[]) {
    long sizeRead = 0;
    long threadsRead = 0;
    if (argc != 3 || !readNumber(argv[1], &sizeRead) || !readNumber(argv[2], &threadsRead) ||
        threadsRead < INT_MIN || threadsRead > INT_MAX) {
        fprintf(stderr, "usage: %s size nb_threads\n", argv[0]);
        exit(1);
    }
    if (sizeRead < -maxSize || sizeRead > maxSize) {
        fprintf(stderr, "%s: size must lie between -%ld and %ld\n", argv[0], maxSize, maxSize);
        exit(1);
    }
    int size = static_cast<int>(sizeRead);
    int nbThreads = static_cast<int>(threadsRead);

    int cellCount = size * size;
    size_t bytes = static_cast<size_t>(cellCount) * sizeof(double);
    double* A = nullptr;
    double* B = nullptr;
    double* C = nullptr;
    // Compared first with what the system can give, one matrix after another: allocations
    // beyond it could succeed, and the fill below would then get the process killed.
    uint64_t room = memoryRoom();
    if (bytes > room) { errno = ENOMEM; perror("matrix A"); return 1; }
    if (2 * bytes > room) { errno = ENOMEM; perror("matrix B"); return 1; }
    if (3 * bytes > room) { errno = ENOMEM; perror("matrix C"); return 1; }
    int rc = allocMatrix(&A, bytes);
    if (rc != 0) { errno = rc; perror("matrix A"); return 1; }
    rc = allocMatrix(&B, bytes);
    if (rc != 0) { errno = rc; perror("matrix B"); free(A); return 1; }
    rc = allocMatrix(&C, bytes);
    if (rc != 0) { errno = rc; perror("matrix C"); free(A); free(B); return 1; }

    srand(static_cast<unsigned>(time(nullptr)));
    for (int i = 0; i < cellCount; i++) {
        A[i] = rand() / 2147483647.0;
        B[i] = rand() / 2147483647.0;
        C[i] = 0.0;
    }

    ThreadInfo* threads = nullptr;
    if (nbThreads > 0) {
        threads = static_cast<ThreadInfo*>(malloc(sizeof(ThreadInfo) * static_cast<size_t>(nbThreads)));
        if (threads == nullptr) { perror("thread records"); free(A); free(B); free(C); return 1; }
    }

    double t0 = getTime();
    for (int i = 0; i < nbThreads; i++) {
        threads[i].size = size;
        threads[i].nbThreads = nbThreads;
        threads[i].A = A;
        threads[i].B = B;
        threads[i].C = C;
        threads[i].index = i;
        rc = pthread_create(&threads[i].th, nullptr, task2, &threads[i]);
        if (rc != 0) { errno = rc; perror("thread create"); exit(1); }  // running workers end with the process
    }
    for (int i = 0; i < nbThreads; i++) {
        rc = pthread_join(threads[i].th, nullptr);
        if (rc != 0) { errno = rc; perror("thread join"); exit(1); }
    }
    double t1 = getTime();

    free(threads);
    free(A);
    free(B);
    free(C);
    printf("duration: %g s\n", t1 - t0);
    if (fflush(stdout) == EOF || ferror(stdout)) { perror("write error"); return 1; }
    return 0;
}
