// parmatmul: a matrix product shared out among POSIX threads, and timed.
//
//   usage: parmatmul size nb_threads
//   run:   ./parmatmul 1000 1         ./parmatmul 1000 4         ./parmatmul 1000 30
//
// Two size x size matrices are filled with pseudo-random numbers in [0, 1]; then the
// cells of their product are dealt out cyclically among nb_threads workers: worker w
// computes cells w, w + nb_threads, w + 2 nb_threads, ... Each worker reads the two factors
// and writes only its own cells, so the only synchronisation is creating and joining the
// threads. Notice that the duration printed covers exactly the workers: the filling of
// their records, their creation, their work and their joins. It falls to about half or
// less from one worker to two, but with many workers far less than in proportion to
// their number (bench/README.md shows how much). A count of 0 or less creates no worker
// and times two back-to-back clock readings.
// Before allocating, the program compares its matrices and workers with the memory it
// can still be given (memory_check.h), since the allocations alone do not stop a product
// that cannot fit. Several allocations that each fit can together exceed what is free,
// and a cgroup's memory limit is charged only when pages are touched; in both cases the
// OOM killer then ends a process with SIGKILL, usually the one using the most memory:
// this one (bash reports "Killed") or another process of the machine or cgroup. A
// product that cannot fit is refused instead, named by the first allocation that does
// not ("matrix B: Cannot allocate memory"; "thread records" when the 40 KiB counted for
// each worker do not fit). The check reserves nothing, and it counts less than a stack
// takes: under an address-space limit a worker's stack (RLIMIT_STACK, 8 MiB by default)
// may not fit, and then pthread_create fails with EAGAIN ("thread create").
#include <pthread.h>
#include <sys/mman.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "memory_check.h"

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
        // Along a row of A, down a column of B: every step in B is n * 8 bytes further on,
        // from a size of 8 on a new cache line.
        for (int k = 0; k < n; k++) sum += A[row * n + k] * B[k * n + column];
        C[i] = sum;
        if (i >= cellCount - step) break;  // the next cell would be at or past the count
    }
    return nullptr;
}

// One matrix block of `bytes`. A block of at least one huge page starts on a huge-page
// boundary and asks for huge pages: the walk down a column of B crosses a 4 KiB page at
// every step, and with 2 MiB pages far fewer of those crossings miss the processor's
// cache of address translations (TLB).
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

// Reads a decimal integer as "%d" would (leading white space and a sign accepted, anything
// after the digits ignored), but without undefined behaviour for numbers out of range:
// those are saturated to LONG_MIN or LONG_MAX. False when there are no digits at all.
bool readNumber(const char* text, long* value) {
    char* end = nullptr;
    *value = strtol(text, &end, 10);
    return end != text;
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
    // Compared first with what the system can still give: allocations beyond it could
    // still succeed, and the OOM killer would then end a process during the fill or while
    // the workers run.
    int fit = allocationsThatFit(size, nbThreads);
    if (fit < 1) { errno = ENOMEM; perror("matrix A"); return 1; }
    if (fit < 2) { errno = ENOMEM; perror("matrix B"); return 1; }
    if (fit < 3) { errno = ENOMEM; perror("matrix C"); return 1; }
    if (fit < 4) { errno = ENOMEM; perror("thread records"); return 1; }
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
