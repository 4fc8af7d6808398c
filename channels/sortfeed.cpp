// sortfeed: a child becomes `sort` reading a file, and the parent reports what it prints.
//
//   usage: sortfeed FILE
//   run:   printf 'pear\napple\nfig\n' > fruit; ./sortfeed fruit
//
// The child moves the file onto its standard input and the pipe's writing end onto its
// standard output with dup2, closes every other descriptor of the file and the pipe, and
// replaces itself with `sort`. The parent closes its own writing end first, so the end of
// file it waits for comes when `sort` ends. Notice that the reports follow the chunks
// the pipe delivered, at most 255 bytes each, not the lines of the file. A report
// prints its chunk as a string, so it stops at a zero byte in the data.
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "channel.h"

int main(int argc, char* argv[]) {
    if (argc != 2) {
        printf("usage : ./sortfeed file_to_unzip \n");
        return 1;
    }

    std::array<int, 2> pipeFd;  // [0] reading end, [1] writing end
    if (pipe(pipeFd.data()) == -1) { perror("pipe"); exit(1); }

    pid_t child = fork();
    if (child == -1) { perror("fork"); return 1; }

    if (child == 0) {
        int inputFd = open(argv[1], O_RDONLY);
        if (inputFd == -1) { perror("open"); exit(1); }
        if (dup2(inputFd, STDIN_FILENO) == -1) { perror("dup2"); exit(1); }
        // A descriptor that already was the one dup2 installed is not closed: when the
        // program starts with standard input or output closed, open and pipe hand out 0
        // and 1, and closing them again would take the redirection away.
        if (inputFd != STDIN_FILENO) close(inputFd);
        if (pipeFd[0] != STDIN_FILENO) close(pipeFd[0]);
        if (dup2(pipeFd[1], STDOUT_FILENO) == -1) { perror("dup2"); exit(1); }
        if (pipeFd[1] != STDOUT_FILENO) close(pipeFd[1]);
        std::array<char*, 2> args = {const_cast<char*>("sort"), nullptr};
        execvp("sort", args.data());
        perror("execvp");
        exit(1);
    }

    close(pipeFd[1]);  // from now on only the child, and then sort, can write
    drainChannel(pipeFd[0], parentReport);
    close(pipeFd[0]);

    int status;
    if (waitpid(child, &status, 0) == -1) { perror("waitpid"); return 1; }
    if (fflush(stdout) == EOF || ferror(stdout)) { perror("write error"); return 1; }
    // The child reports its own failures, and sort its own; a failure shows in the status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
