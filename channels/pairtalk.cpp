// pairtalk: the exchange of chantalk over one two-way socket pair instead of two pipes.
//
//   usage: pairtalk [pause]
//   run:   ./pairtalk         ./pairtalk pause         ./pairtalk | cat
//
// Each process keeps one socket for sending and receiving. The child sends its two
// messages, then shuts down only its writing direction: that gives the parent end of
// file while the child can still receive. The parent answers on the same socket and
// closes it, which gives the child its end of file. Notice that the output has the
// same form as chantalk's with the same arguments. A socket is not a pipe, though: if
// the parent ends while the child's data is still unread in its socket, the kernel
// resets the connection, and the child's next read fails ("read: Connection reset by
// peer"), where the reader of a pipe would see end of file.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "channel.h"

int main(int argc, char* argv[]) {
    bool usePause = pauseRequested(argc, argv);

    std::array<int, 2> sockFd;  // [0] the child's socket, [1] the parent's
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockFd.data()) == -1) { perror("pipe"); exit(1); }

    pid_t child = fork();
    if (child == -1) { perror("fork"); return 1; }

    if (child == 0) {
        close(sockFd[1]);
        sendMessages(sockFd[0], childFirst, childSecond, usePause);
        shutdown(sockFd[0], SHUT_WR);  // the parent's end of stream; receiving stays open
        drainChannel(sockFd[0], childReport);
        close(sockFd[0]);
        if (fflush(stdout) == EOF || ferror(stdout)) { perror("write error"); return 1; }
        return 0;
    }

    close(sockFd[0]);
    drainChannel(sockFd[1], parentReport);
    sendMessages(sockFd[1], parentFirst, parentSecond, usePause);  // on the same socket
    close(sockFd[1]);  // the child's end of stream

    int status;
    if (waitpid(child, &status, 0) == -1) { perror("waitpid"); return 1; }
    if (fflush(stdout) == EOF || ferror(stdout)) { perror("write error"); return 1; }
    // The child reports its own failures; the parent only passes them on in its status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
