// walk-check: a copy of parmatmul's worker, built from its source as the project's worker
// tests build it, run on a small product and compared cell by cell with a plain triple loop.
//
//   usage: walk-check size nb_threads
//
// The lab compiles it with the copy's folder searched first for "parmatmul.cpp". Every
// worker runs as a thread, as parmatmul runs them; then each cell is shown as = (the
// triple loop's value), x (another value) or . (never written), and counted.
#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#define main parmatmulMain
#include "parmatmul.cpp"
#undef main

int main(int argc, char* argv[]) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s size nb_threads\n", argv[0]);
    return 2;
  }
  const int n = atoi(argv[1]);
  const int workers = atoi(argv[2]);
  if (n < 1 || n > 100 || workers < 1 || workers > 100) {
    fprintf(stderr, "%s: size and nb_threads lie between 1 and 100\n", argv[0]);
    return 2;
  }
  const size_t cells = static_cast<size_t>(n) * static_cast<size_t>(n);
  std::vector<double> A(cells), B(cells), C(cells, std::numeric_limits<double>::quiet_NaN());
  for (size_t i = 0; i < cells; i++) {
    A[i] = static_cast<double>(i % 7) / 7.0;
    B[i] = static_cast<double>(i % 5) / 5.0;
  }
  std::vector<ThreadInfo> threads(static_cast<size_t>(workers));
  for (int w = 0; w < workers; w++) {
    ThreadInfo& info = threads[static_cast<size_t>(w)];
    info.size = n;
    info.nbThreads = workers;
    info.A = A.data();
    info.B = B.data();
    info.C = C.data();
    info.index = w;
    if (pthread_create(&info.th, nullptr, task2, &info) != 0) return 1;
  }
  for (ThreadInfo& info : threads) pthread_join(info.th, nullptr);

  int right = 0, wrong = 0, unwritten = 0;
  for (int row = 0; row < n; row++) {
    for (int column = 0; column < n; column++) {
      double sum = 0.0;
      for (int k = 0; k < n; k++)
        sum += A[static_cast<size_t>(row * n + k)] * B[static_cast<size_t>(k * n + column)];
      const double got = C[static_cast<size_t>(row * n + column)];
      char mark = '=';
      if (std::isnan(got)) {
        mark = '.';
        unwritten++;
      } else if (got != sum) {
        mark = 'x';
        wrong++;
      } else {
        right++;
      }
      printf("%c", mark);
    }
    printf("\n");
  }
  printf("cells right: %d of %zu, wrong: %d, never written: %d\n", right, cells, wrong, unwritten);
  return right == static_cast<int>(cells) ? 0 : 1;
}
