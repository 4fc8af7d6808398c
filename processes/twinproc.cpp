// twinproc: what fork copies and what it does not, and how a parent learns how its child ended.
//
//   usage: twinproc
//   run:   ./twinproc         ./twinproc > out; cat out
//
// One variable is printed with its address before the fork, then changed by a different
// amount in the child (+10) and in the parent (+1000). Notice that every line of the
// variable shows the same address, and each process its own value: the child's memory is
// a copy of the parent's at the same virtual addresses, not shared memory (the kernel
// copies a page only when one side writes to it). The child sleeps ten seconds; the
// parent waits for it and decodes its wait status: an exit code, or the number of the
// signal that ended it (kill the child with -TERM, -KILL or -QUIT during its sleep). A
// stopped child (-STOP) ends no wait; the parent keeps waiting until the child is
// continued and ends. Started with SIGCHLD ignored (env --ignore-signal=CHLD ./twinproc),
// which Linux keeps across execve, the child is reaped by the kernel as it ends, and the
// wait fails then with "No child processes".
// On a terminal the before-fork line is written at once. Into a file or a pipe it is still
// in the stream's buffer at the fork, so both processes hold it and it appears twice.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main() {
    int value = 100;
    printf("before fork, pid=%d, ppid=%d, value=%d (%p)\n", getpid(), getppid(), value, static_cast<void*>(&value));

    pid_t child = fork();
    if (child == -1) { perror("fork"); return 1; }

    if (child == 0) {
        value += 10;
        printf("after fork in the child, child=%d, pid=%d, ppid=%d, value=%d (%p)\n", child, getpid(), getppid(),
               value, static_cast<void*>(&value));
        sleep(10);
        if (fflush(stdout) == EOF || ferror(stdout)) { perror("write error"); return 1; }
        return 0;
    }

    value += 1000;
    printf("after fork in the parent, child=%d, pid=%d, ppid=%d, value=%d (%p)\n", child, getpid(), getppid(),
           value, static_cast<void*>(&value));

    int status;
    if (waitpid(child, &status, 0) == -1) { perror("waitpid"); return 1; }  // a stop does not end this wait
    if (WIFEXITED(status)) printf(" Child ended normaly .\n Return code : %d.\n", WEXITSTATUS(status));
    // The core-image bit (0x80) takes no part in either test, nor in the number printed.
    if (WIFSIGNALED(status)) printf(" Child didn't end normaly.\n killed by signal : %d.\n", WTERMSIG(status));

    if (fflush(stdout) == EOF || ferror(stdout)) { perror("write error"); return 1; }
    return 0;
}
