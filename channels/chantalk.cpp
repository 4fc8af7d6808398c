// chantalk: a parent and its child exchange two messages each over two one-way pipes.
//
//   usage: chantalk [pause]
//   run:   ./chantalk         ./chantalk pause         ./chantalk | cat
//
// The child speaks first. The parent reads until end of file, which comes only when
// the child has closed its writing end and the parent has closed its own copy of it;
// then the parent answers and the child reads until end of file in turn. Notice that
// the order of the whole exchange is carried by the four closes of writing ends: leave
// one out and a reader waits for ever on a writing end that stays open. The four closes
// of reading ends only give back descriptors that are no longer needed; leaving one out
// changes nothing here, since every reader reads to the end. Without "pause" a reader
// often gets both messages in one chunk (one report), from run to run differently; with
// it, each message is a chunk of its own. On a terminal the reports appear as they
// arrive; into a pipe each process's reports arrive as one block when it ends.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "channel.h"

int main(int argc, char* argv[]) {
    bool usePause = pauseRequested(argc, argv);

    std::array<int, 2> childToParent;  // [0] reading end, [1] writing end
    std::array<int, 2> parentToChild;
    if (pipe(childToParent.data()) == -1) { perror("pipe"); exit(1); }
    if (pipe(parentToChild.data()) == -1) { perror("pipe"); exit(1); }

    pid_t child = fork();
    if (child == -1) { perror("fork"); return 1; }

    if (child == 0) {
        close(childToParent[0]);
        close(parentToChild[1]);
        sendMessages(childToParent[1], childFirst, childSecond, usePause);
        close(childToParent[1]);  // the parent's end of stream
        drainChannel(parentToChild[0], childReport);
        close(parentToChild[0]);
        if (fflush(stdout) == EOF || ferror(stdout)) { perror("write error"); return 1; }
        return 0;
    }

    close(parentToChild[0]);
    close(childToParent[1]);  // no writing end of the incoming pipe may stay open here
    drainChannel(childToParent[0], parentReport);
    close(childToParent[0]);
    sendMessages(parentToChild[1], parentFirst, parentSecond, usePause);
    close(parentToChild[1]);  // the child's end of stream

    int status;
    if (waitpid(child, &status, 0) == -1) { perror("waitpid"); return 1; }
    if (fflush(stdout) == EOF || ferror(stdout)) { perror("write error"); return 1; }
    // The child reports its own failures; the parent only passes them on in its status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
