// filesort: sort reads "animals" and writes "results", without knowing about either file.
//
//   usage: filesort
//   run:   printf 'zebra\nant\nmoose\n' > animals; ./filesort; cat results
//
// Both files are opened, moved onto standard input and standard output with dup2, and the
// descriptors open() gave are closed; then the process replaces itself with `sort`, which
// just reads descriptor 0 and writes descriptor 1. Notice that sort runs in this very
// process (same pid) and keeps its descriptor table: the two files on 0 and 1, standard
// error as it came, and any other descriptor that the process that started it passed
// down without close-on-exec (`./filesort 7> extra.txt` hands sort a 7 as well). A
// descriptor opened with O_CLOEXEC, or marked FD_CLOEXEC through fcntl, is closed by the
// exec instead; the copy that dup2 makes on another number never carries that flag.
// Standard error is never redirected, so a failure after the redirection still shows.
// "results" is created with mode 0660 less the creation mask, or truncated if it exists
// (keeping its permissions). Arguments are ignored and never reach sort.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>

int main() {
    std::array<char*, 2> sort_args = {const_cast<char*>("sort"), nullptr};

    int fdIn = open("animals", O_RDONLY);
    if (fdIn < 0) { perror("open"); return 1; }
    int fdOut = open("results", O_WRONLY | O_CREAT | O_TRUNC, 0660);
    if (fdOut < 0) { perror("open"); return 1; }

    if (dup2(fdIn, STDIN_FILENO) == -1) { perror("dup2"); return 1; }
    if (dup2(fdOut, STDOUT_FILENO) == -1) { perror("dup2"); return 1; }

    // Started with standard input or output closed, open() hands out 0 or 1 itself. A
    // descriptor that already is a redirected standard one is not closed: closing 0 would
    // take "animals" away from sort, and an "animals" that was given 1 was already replaced
    // there by "results", so closing 1 would take "results" away.
    if (fdIn != STDIN_FILENO && fdIn != STDOUT_FILENO) {
        if (close(fdIn) == -1) { perror("close"); return 1; }
    }
    if (fdOut != STDOUT_FILENO) {
        if (close(fdOut) == -1) { perror("close"); return 1; }
    }

    execvp("sort", sort_args.data());
    perror("execvp");
    return 1;
}
