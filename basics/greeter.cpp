// greeter: prints one fixed line on standard output.
//
//   usage: greeter
//   run:   ./greeter         ./greeter | od -c         ./greeter > /dev/full
//
// The smallest program of the collection: one printf, then the end of main. Notice the
// space before the newline (od -c shows it). Unless standard output is a terminal, where
// the newline sends the line at once, printf only puts it in the stream's buffer, and
// the write happens at the flush before the end: a full device or a closed standard
// output shows only there. So the flush, and the stream's error indicator for a write
// that failed earlier, are checked before a clean exit.
#include <cstdio>

int main() {
    printf("hello world \n");
    if (fflush(stdout) == EOF || ferror(stdout)) { perror("write error"); return 1; }
    return 0;
}
