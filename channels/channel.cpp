#include "channel.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool pauseRequested(int argc, char* argv[]) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "pause") == 0) return true;
    }
    return false;
}

void sendMessages(int fd, std::string_view first, std::string_view second, bool usePause) {
    // A failed or short write goes unnoticed: the exchange shows the channel, not recovery.
    (void)!write(fd, first.data(), first.size());
    if (usePause) sleep(1);
    (void)!write(fd, second.data(), second.size());
}

void drainChannel(int fd, const char* format) {
    std::array<char, 256> buffer;
    for (;;) {
        // One byte less than the buffer holds, so the terminating zero always fits.
        ssize_t got = read(fd, buffer.data(), buffer.size() - 1);
        if (got == 0) return;  // end of stream: no writing end is left, or the peer shut it down
        if (got == -1) { perror("read"); exit(1); }
        buffer[static_cast<size_t>(got)] = '\0';
        printf(format, buffer.data());
    }
}
