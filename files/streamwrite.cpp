// streamwrite: writes two lines into a file through a buffered stream, and one line to
// standard output through the same kind of call.
//
//   usage: streamwrite output_file
//   run:   ./streamwrite out; cat out         ./streamwrite /dev/full
//
// fopen creates the file (mode 0666 less the creation mask) or empties an existing one.
// Unless the file is a terminal (where its stream is line-buffered), the two file lines
// only fill the stream's buffer: they reach the file when fclose flushes it. Notice that
// on /dev/full every fprintf succeeds and the standard output line is printed, and the
// failure shows only at the close; rawwrite, which writes through a bare descriptor,
// fails at its write.
#include <array>
#include <cstdio>

int main(int argc, char* argv[]) {
    if (argc != 2) {
        printf("usage : ./streamwrite output_file \n");
        return 1;
    }

    constexpr std::array<char, 13> buf{"hello world\n"};
    int res = 13;

    FILE* fd = fopen(argv[1], "w");
    if (fd == nullptr) { perror("open error"); return 1; }

    // On the failure paths below the file stream stays open: the end of the process
    // flushes and closes it.
    int ok = fprintf(fd, "%s", buf.data());
    if (ok == -1) { perror("write error"); return 1; }
    ok = fprintf(fd, "sum = %d\n", res);
    if (ok == -1) { perror("write error"); return 1; }
    ok = fprintf(stdout, "I write on the standart output \n");
    if (ok == -1) { perror("write error"); return 1; }

    ok = fclose(fd);
    if (ok == -1) { perror("close error"); return 1; }
    if (fflush(stdout) == EOF || ferror(stdout)) { perror("write error"); return 1; }
    return 0;
}
