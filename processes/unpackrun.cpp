// unpackrun: the process becomes `unzip`, handing it one archive's name.
//
//   usage: unpackrun ARCHIVE
//   run:   ./unpackrun some.zip        ./unpackrun missing.zip; echo $?
//
// execvp searches PATH for "unzip" and replaces this program with it in the same process:
// same pid, same directory, same open descriptors (all but those marked close-on-exec,
// with 0, 1 and 2 among them). The memory is replaced, and stdio's buffers with it: a
// printf not yet flushed when execvp succeeds is never written. Once unzip has started,
// everything you see, output and exit status alike, is its own; this program only reports
// when unzip cannot be started at all. A name beginning with "-" is passed as "./"
// followed by the name, so that unzip cannot take it for options. unzip reads *, ? and [
// in the name as wildcards ('x*.zip' unpacks every archive that matches) and has no way
// to take them literally, so a name holding one is refused before the exec.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

int main(int argc, char* argv[]) {
    if (argc != 2) {
        printf("usage : ./unpackrun file_to_unzip \n");
        return 1;
    }

    char* name = argv[1];
    if (strpbrk(name, "*?[") != nullptr) {
        fprintf(stderr, "%s: %s: refused, since unzip would read its *, ? or [ as a wildcard\n",
                argv[0], name);
        return 1;
    }
    std::unique_ptr<char, decltype(&free)> dotted(nullptr, &free);
    if (name[0] == '-') {
        size_t size = strlen(name) + 3;
        dotted.reset(static_cast<char*>(malloc(size)));
        if (!dotted) { perror("malloc"); return 1; }
        snprintf(dotted.get(), size, "./%s", name);
        name = dotted.get();
    }

    std::array<char*, 3> args = {const_cast<char*>("unzip"), name, nullptr};
    execvp("unzip", args.data());
    perror("execvp error");
    return 1;
}
