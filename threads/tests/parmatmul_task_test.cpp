// The worker of parmatmul, driven directly: the program's own task2 and ThreadInfo, taken
// from its source, on small matrices, against a plain triple loop. The program prints no
// product, so this is where the product is checked.
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

// Found through the include path; a build with -iquote DIR takes DIR/parmatmul.cpp
// instead, as the lab's check does to judge a learner's parmatmul by these rows.
#define main parmatmulMain
#include "parmatmul.cpp"
#undef main

namespace {

// A cell no worker has written yet.
const double unwritten = std::numeric_limits<double>::quiet_NaN();

struct Matrices {
  int n;
  std::vector<double> A, B, C;
  explicit Matrices(int size) : n(size) {
    const size_t cells = static_cast<size_t>(size) * static_cast<size_t>(size);
    std::mt19937 draw(static_cast<unsigned>(size) * 7919u + 1u);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (size_t i = 0; i < cells; i++) {
      A.push_back(unit(draw));
      B.push_back(unit(draw));
    }
    C.assign(cells, unwritten);
  }
  ThreadInfo record(int nbThreads, int index) {
    ThreadInfo info{};
    info.size = n;
    info.nbThreads = nbThreads;
    info.A = A.data();
    info.B = B.data();
    info.C = C.data();
    info.index = index;
    return info;
  }
  // The product as a plain triple loop computes it, k ascending.
  std::vector<double> expected() const {
    std::vector<double> product;
    for (int row = 0; row < n; row++)
      for (int column = 0; column < n; column++) {
        double sum = 0.0;
        for (int k = 0; k < n; k++)
          sum += A[static_cast<size_t>(row * n + k)] * B[static_cast<size_t>(k * n + column)];
        product.push_back(sum);
      }
    return product;
  }
};

struct Row {
  const char* name = "";
  int size = 0;
  int nbThreads = 0;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class Worker : public ::testing::TestWithParam<Row> {};

// Each worker alone on an unwritten product: it writes exactly the cells whose number
// leaves its own index when divided by the worker count, each with the triple loop's value,
// so that together the workers write every cell and no cell twice.
TEST_P(Worker, WritesExactlyItsOwnCellsWithThePlainProduct) {
  const Row c = GetParam();
  Matrices m(c.size);
  const std::vector<double> product = m.expected();
  std::vector<int> owners(product.size(), 0);
  for (int w = 0; w < c.nbThreads; w++) {
    m.C.assign(product.size(), unwritten);
    ThreadInfo info = m.record(c.nbThreads, w);
    task2(&info);
    for (size_t i = 0; i < product.size(); i++) {
      if (static_cast<int>(i) % c.nbThreads == w) {
        EXPECT_EQ(m.C[i], product[i]) << "worker " << w << ", cell " << i;
        owners[i]++;
      } else {
        EXPECT_TRUE(std::isnan(m.C[i])) << "worker " << w << " wrote cell " << i << " of another";
      }
    }
  }
  for (size_t i = 0; i < owners.size(); i++) EXPECT_EQ(owners[i], 1) << "cell " << i;
}

// All workers at once, as the program runs them: created, then joined in order.
TEST_P(Worker, TogetherAsThreadsComputeEveryCell) {
  const Row c = GetParam();
  Matrices m(c.size);
  std::vector<ThreadInfo> threads;
  for (int w = 0; w < c.nbThreads; w++) threads.push_back(m.record(c.nbThreads, w));
  for (ThreadInfo& info : threads) ASSERT_EQ(pthread_create(&info.th, nullptr, task2, &info), 0);
  for (ThreadInfo& info : threads) ASSERT_EQ(pthread_join(info.th, nullptr), 0);
  EXPECT_EQ(m.C, m.expected());
}

const std::vector<Row> shares = {
    // C[0] becomes A[0] x B[0]: the triple loop's 0.0 + A[0] x B[0] is exactly that.
    {.name = "oneCellOneWorker", .size = 1, .nbThreads = 1},
    {.name = "oneWorkerDoesAll", .size = 7, .nbThreads = 1},
    {.name = "threeWorkers", .size = 7, .nbThreads = 3},
    {.name = "threeWorkersCellsNotAMultiple", .size = 5, .nbThreads = 3},
    {.name = "moreWorkersThanCells", .size = 2, .nbThreads = 10},
    {.name = "workersEqualToARow", .size = 6, .nbThreads = 6},
};

INSTANTIATE_TEST_SUITE_P(Parmatmul, Worker, ::testing::ValuesIn(shares), harness::RowName());

// With a negative dimension the cell count is its square and the sum over k has no terms:
// every cell becomes 0.0 and no factor is read (the factors here are empty).
TEST(Worker, NegativeDimensionStoresZeroInEveryCell) {
  std::vector<double> C(9, unwritten);
  for (int w = 0; w < 2; w++) {
    ThreadInfo info{};
    info.size = -3;
    info.nbThreads = 2;
    info.C = C.data();
    info.index = w;
    task2(&info);
  }
  EXPECT_EQ(C, std::vector<double>(9, 0.0));
}

// Runs the walk of `info` in a child process. A walk that wrapped past INT_MAX would go on
// at a cell number near INT_MIN, far outside the matrices: so it fails the test that runs
// it, not the whole test program. The product must lie in memory shared with the child.
void walkInAChild(ThreadInfo info) {
  const auto walk = [&info] {
    task2(&info);
    std::_Exit(0);
  };
  EXPECT_EXIT(walk(), ::testing::ExitedWithCode(0), "")
      << "the walk from cell " << info.index << " by " << info.nbThreads;
}

// The walk ends at the first cell number that would reach or pass the count, even where
// the next number would lie past INT_MAX: 3 x 3 cells with steps near INT_MAX.
struct WalkRow {
  const char* name = "";
  int index = 0;
  int step = 0;
  std::vector<int> written{};
};
void PrintTo(const WalkRow& row, std::ostream* os) { *os << row.name; }

class WalkOfNineCells : public ::testing::TestWithParam<WalkRow> {};

TEST_P(WalkOfNineCells, EndsBeforeTheCellNumberWouldWrap) {
  const WalkRow& c = GetParam();
  Matrices m(3);
  const std::vector<double> product = m.expected();
  // The product in memory shared with the child below, where this test can see it.
  const size_t bytes = product.size() * sizeof(double);
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED) << std::strerror(errno);
  double* C = static_cast<double*>(block);
  std::fill(C, C + product.size(), unwritten);
  ThreadInfo info = m.record(c.step, c.index);
  info.C = C;
  walkInAChild(info);
  for (int i = 0; i < static_cast<int>(product.size()); i++) {
    const size_t cell = static_cast<size_t>(i);
    if (std::find(c.written.begin(), c.written.end(), i) != c.written.end()) {
      EXPECT_EQ(C[cell], product[cell]) << "cell " << i;
    } else {
      EXPECT_TRUE(std::isnan(C[cell])) << "cell " << i << " written";
    }
  }
  munmap(block, bytes);
}

const std::vector<WalkRow> nineCellWalks = {
    {.name = "smallStep", .index = 2, .step = 3, .written = {2, 5, 8}},
    {.name = "fromTheFirstCellToIntMax", .index = 0, .step = INT_MAX, .written = {0}},
    {.name = "fromAMiddleCellPastIntMax", .index = 5, .step = INT_MAX, .written = {5}},
    {.name = "fromTheLastCellPastIntMax", .index = 8, .step = INT_MAX, .written = {8}},
    {.name = "stepBelowIntMaxPastIt", .index = 3, .step = INT_MAX - 1, .written = {3}},
    {.name = "oneBeyondIntMax", .index = 8, .step = INT_MAX - 7, .written = {8}},
    {.name = "firstCellAtTheCount", .index = 9, .step = INT_MAX},
};

INSTANTIATE_TEST_SUITE_P(Parmatmul, WalkOfNineCells, ::testing::ValuesIn(nineCellWalks),
                         harness::RowName());

// The same at the largest dimension, whose cell count lies just below INT_MAX. The product
// block of the largest negative dimension is mapped but never filled; only the few cells
// looked at are touched.
TEST(Worker, WalkStopsBeforeTheCellNumberWouldWrap) {
  const int n = -46340;
  const int cells = n * n;
  const size_t bytes = static_cast<size_t>(cells) * sizeof(double);
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (block == MAP_FAILED) GTEST_SKIP() << "no room for a 16 GiB mapping: " << std::strerror(errno);
  double* C = static_cast<double*>(block);
  const std::vector<int> watched = {0, 4, 5, 6, cells - 2, cells - 1};
  struct Walk {
    int index, step;
    std::vector<int> written;
  };
  const std::vector<Walk> walks = {
      {5, cells - 6, {5, cells - 1}},     // 5, then cells - 1; the next would pass INT_MAX
      {cells - 1, INT_MAX, {cells - 1}},  // the last cell, with the largest step
      {cells, 1, {}},                     // a first cell at the count: nothing
  };
  for (const Walk& walk : walks) {
    for (int i : watched) C[i] = unwritten;
    ThreadInfo info{};
    info.size = n;
    info.nbThreads = walk.step;
    info.C = C;
    info.index = walk.index;
    walkInAChild(info);
    for (int i : watched) {
      const bool expectWritten =
          std::find(walk.written.begin(), walk.written.end(), i) != walk.written.end();
      if (expectWritten) {
        EXPECT_EQ(C[i], 0.0) << "cell " << i << " from " << walk.index;
      } else {
        EXPECT_TRUE(std::isnan(C[i])) << "cell " << i << " written from " << walk.index;
      }
    }
  }
  munmap(block, bytes);
}

}  // namespace
