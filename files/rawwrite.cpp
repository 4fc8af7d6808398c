// rawwrite: writes one line over the start of an existing file through a raw descriptor.
//
//   usage: rawwrite output_file
//   run:   printf 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n' > notes; ./rawwrite notes; cat notes
//
// Only open, write and close: no stdio stream and no buffer of the program's own stand
// between it and the kernel. The kernel still does not write to the disk at once: write
// copies the bytes into its page cache, which it writes out later, and only fsync waits
// until they are on the disk and reports a failure to put them there. The file is
// opened for reading and writing without O_CREAT, O_TRUNC or O_APPEND, so a missing file
// is an error, and the 12 bytes land at offset 0 over whatever was there. Notice that
// the rest of a longer file survives, and its length stays the same; a shorter one grows
// to 12 bytes. On /dev/full the write itself fails, since the program holds nothing
// back: compare streamwrite, where the same device fails only at the close. A write may
// take fewer bytes than it was given: under a file-size limit (prlimit --fsize=5) the
// first one takes 5, and the loop's second one finds no room. The kernel then sends
// SIGXFSZ, which ends the program; with the signal ignored, that write fails with EFBIG
// ("write error: File too large").
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string_view>

int main(int argc, char* argv[]) {
    if (argc != 2) {
        printf("usage : ./rawwrite output_file \n");
        return 1;
    }

    constexpr std::string_view buf = "hello world\n";  // written without its zero byte
    static_assert(buf.size() == 12);

    int fd = open(argv[1], O_RDWR);
    if (fd < 0) { perror("open error"); return 1; }

    // write may take fewer bytes than asked; the rest goes in further calls.
    size_t written = 0;
    while (written < buf.size()) {
        ssize_t ok = write(fd, buf.data() + written, buf.size() - written);
        if (ok == -1) { perror("write error"); return 1; }
        written += static_cast<size_t>(ok);
    }

    // close's result is ignored. Most local file systems report nothing about the data
    // here, but on a network file system (NFS) or under disk quotas an earlier write's
    // failure may be reported only by close, and the program would still end 0 with the
    // data lost.
    close(fd);
    if (fflush(stdout) == EOF || ferror(stdout)) { perror("write error"); return 1; }
    return 0;
}
