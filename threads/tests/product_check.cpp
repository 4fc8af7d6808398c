// parmatmul's product, checked from outside the program. Linked into a build of it with
// -Wl,--wrap=malloc,--wrap=calloc,--wrap=posix_memalign,--wrap=aligned_alloc,--wrap=free,
// it finds the three matrices among the blocks the program allocates, by their size (size
// x size doubles, size being the program's first argument) and their order (A, then B,
// then C); it copies each as it is freed, and once all three are (or, at the latest, as
// the process ends) compares every cell of C with the product of A and B as a plain
// triple loop computes it, k ascending. A right product says nothing. A wrong one, or
// blocks it cannot find, is said on standard error, with a map of the cells.
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __real_malloc(size_t bytes);
void* __real_calloc(size_t count, size_t bytes);
int __real_posix_memalign(void** block, size_t alignment, size_t bytes);
void* __real_aligned_alloc(size_t alignment, size_t bytes);
void __real_free(void* block);
void* __wrap_malloc(size_t bytes);
void* __wrap_calloc(size_t count, size_t bytes);
int __wrap_posix_memalign(void** block, size_t alignment, size_t bytes);
void* __wrap_aligned_alloc(size_t alignment, size_t bytes);
void __wrap_free(void* block);
}

namespace {

constexpr int largest = 2000;  // a product larger than this is not checked

int n = 0;              // the dimension; 0 when the run is not checked
size_t blockBytes = 0;  // n x n doubles
struct Block {
  void* at = nullptr;
  double* copy = nullptr;  // its cells, copied as it was freed
};
Block blocks[3];  // A, B and C
int found = 0;
bool checked = false;

// The arguments, as glibc hands them to a constructor: the dimension is the first.
__attribute__((constructor)) void readArguments(int argc, char** argv, char**) {
  if (argc != 3) return;
  char* end = nullptr;
  const long size = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || size < 1 || size > largest) return;
  n = static_cast<int>(size);
  blockBytes = static_cast<size_t>(n) * static_cast<size_t>(n) * sizeof(double);
}

void noted(void* block, size_t bytes) {
  if (n > 0 && block != nullptr && bytes == blockBytes && found < 3) blocks[found++].at = block;
}

const double* cellsOf(const Block& block) {
  return block.copy != nullptr ? block.copy : static_cast<const double*>(block.at);
}

void check() {
  checked = true;
  const double* A = cellsOf(blocks[0]);
  const double* B = cellsOf(blocks[1]);
  const double* C = cellsOf(blocks[2]);
  const size_t cells = static_cast<size_t>(n) * static_cast<size_t>(n);
  char* marks = static_cast<char*>(__real_malloc(cells));
  if (marks == nullptr) return;
  size_t right = 0, wrong = 0, zero = 0;
  for (int row = 0; row < n; row++)
    for (int column = 0; column < n; column++) {
      double sum = 0.0;
      for (int k = 0; k < n; k++) sum += A[row * n + k] * B[k * n + column];
      const size_t i = static_cast<size_t>(row * n + column);
      if (C[i] == sum) {
        marks[i] = '=';
        right++;
      } else if (C[i] == 0.0) {
        marks[i] = '.';
        zero++;
      } else {
        marks[i] = 'x';
        wrong++;
      }
    }
  if (right != cells) {
    std::fprintf(stderr,
                 "parmatmul's product, checked cell by cell against a plain triple loop:\n"
                 "cells right: %zu of %zu, wrong: %zu, never written: %zu\n",
                 right, cells, wrong, zero);
    if (n <= 40) {
      std::fprintf(stderr,
                   "the cells, row by row (= right, x wrong, . never written by a worker: "
                   "still the 0.0 of the fill):\n");
      for (int row = 0; row < n; row++)
        std::fprintf(stderr, "  %.*s\n", n,
                     marks + static_cast<size_t>(row) * static_cast<size_t>(n));
    }
  }
  __real_free(marks);
  for (Block& block : blocks) {
    __real_free(block.copy);
    block.copy = nullptr;
  }
}

__attribute__((destructor)) void atTheEnd() {
  if (n == 0 || checked) return;
  if (found < 3) {
    std::fprintf(stderr,
                 "parmatmul's product cannot be checked: it looks for three blocks of %d x %d "
                 "doubles (%zu bytes), A, B and C, each allocated whole by malloc, calloc, "
                 "posix_memalign or aligned_alloc, and found %d\n",
                 n, n, blockBytes, found);
    return;
  }
  check();  // with the blocks not freed as they are now
}

}  // namespace

void* __wrap_malloc(size_t bytes) {
  void* block = __real_malloc(bytes);
  noted(block, bytes);
  return block;
}

void* __wrap_calloc(size_t count, size_t bytes) {
  void* block = __real_calloc(count, bytes);
  if (bytes == 0 || count <= static_cast<size_t>(-1) / bytes) noted(block, count * bytes);
  return block;
}

int __wrap_posix_memalign(void** block, size_t alignment, size_t bytes) {
  const int rc = __real_posix_memalign(block, alignment, bytes);
  if (rc == 0) noted(*block, bytes);
  return rc;
}

void* __wrap_aligned_alloc(size_t alignment, size_t bytes) {
  void* block = __real_aligned_alloc(alignment, bytes);
  noted(block, bytes);
  return block;
}

void __wrap_free(void* block) {
  if (block != nullptr && !checked) {
    bool all = found == 3;
    for (int i = 0; i < found; i++) {
      if (blocks[i].at == block && blocks[i].copy == nullptr) {
        blocks[i].copy = static_cast<double*>(__real_malloc(blockBytes));
        if (blocks[i].copy != nullptr) std::memcpy(blocks[i].copy, block, blockBytes);
      }
      all = all && blocks[i].copy != nullptr;
    }
    if (all) check();
  }
  __real_free(block);
}
