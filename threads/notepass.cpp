// notepass: two threads share one buffer, handing a note there and back.
//
//   usage: notepass
//   run:   ./notepass
//
// The main thread writes a note into its buffer and starts a worker with the buffer's
// address; the worker prints the note and writes its own, shorter note over the start of
// it; after joining the worker the main thread prints what the buffer holds. Notice that
// the worker's line always comes first and each side sees the other's whole text with no
// lock on the buffer: creating the thread orders the first note before the worker reads it, and
// joining it orders the worker's note before the main thread reads it. The end of the
// longer first note is still in the buffer behind the new terminating zero, unseen.
#include <pthread.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void* task1(void* arg) {
    char* msg = static_cast<char*>(arg);
    printf("thread reading msg: %s\n", msg);
    constexpr char note[] = "thread writing to msg";
    static_assert(sizeof note == 22, "21 characters and the terminating zero");
    memcpy(msg, note, sizeof note);
    return nullptr;
}

int main() {
    std::array<char, 256> msg;  // behind the note's terminator: never initialised, never read
    constexpr char note[] = "main thread writing to msg";
    static_assert(sizeof note == 27, "26 characters and the terminating zero");
    memcpy(msg.data(), note, sizeof note);

    pthread_t th;
    int rc = pthread_create(&th, nullptr, task1, msg.data());
    if (rc != 0) { errno = rc; perror("thread create"); exit(1); }
    rc = pthread_join(th, nullptr);
    if (rc != 0) { errno = rc; perror("thread join"); exit(1); }  // the worker's line is still flushed

    printf("main thread reading msg: %s\n", msg.data());
    if (fflush(stdout) == EOF || ferror(stdout)) { perror("write error"); return 1; }
    return 0;
}
