// unpackrun: the process becomes `unzip`, handing it one archive's name.
//
//   usage: unpackrun ARCHIVE
//   run:   ./unpackrun some.zip        ./unpackrun missing.zip; echo $?
//
// execvp searches PATH for "unzip" and replaces this program with it in the same process:
// same pid, same standard streams, same directory. Notice that once it has started,
// everything you see, output and exit status alike, is unzip's own; this program only
// reports when unzip cannot be started at all. A name beginning with "-" is passed as
// "./" followed by the name, so that unzip cannot take it for options.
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
