// greeter: prints one fixed line on standard output.
//
//   usage: greeter
//   run:   ./greeter         ./greeter | od -c         ./greeter > /dev/full
//
// The smallest program of the collection: one printf, then the end of main. Notice the
// blank before the newline (od -c shows it), and that the line is only in the stream's
// buffer until the process ends: a full device or a closed standard output shows only
// when that buffer is flushed, which is why the flush is checked before a clean exit.
#include <cstdio>

int main() {
    printf("hello world \n");
    if (fflush(stdout) == EOF || ferror(stdout)) { perror("write error"); return 1; }
    return 0;
}
