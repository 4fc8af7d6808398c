// lineecho: echoes standard input back, one report per piece that fgets reads.
//
//   usage: lineecho
//   run:   ./lineecho         printf 'abc\nthis line is longer than nine\n' | ./lineecho
//
// The buffer holds 10 bytes, so fgets hands over at most 9 characters at a time, and
// stops early after a newline, which it keeps. Notice that a short line's report is
// followed by an empty line (the line's own newline, then the format's), while a long
// line comes back cut into pieces of 9, only the last followed by an empty line. A piece
// holding a zero byte is shown only up to it. On a terminal each line comes back once it
// is entered; the end-of-file key at the start of a line ends the loop. Once a write to
// standard output has failed (a full device, a closed descriptor, a pipe whose reader has
// gone while SIGPIPE is ignored), the loop reads no more: the program reports the write
// error instead of reading on forever into output that goes nowhere.
#include <array>
#include <cerrno>
#include <cstdio>

int main() {
    std::array<char, 10> buf;

    while (fgets(buf.data(), static_cast<int>(buf.size()), stdin) != nullptr) {
        printf("you wrote : %s\n", buf.data());
        if (ferror(stdout)) break;  // the output failed: reported below, as write error
    }
    // fgets gives a null pointer at the end of input and on a read error alike; the
    // stream's error indicator tells them apart. The loop ends either way.
    int readError = ferror(stdin) ? errno : 0;

    printf("exit \n");
    if (readError != 0) { errno = readError; perror("read error"); return 1; }
    if (fflush(stdout) == EOF || ferror(stdout)) { perror("write error"); return 1; }
    return 0;
}
