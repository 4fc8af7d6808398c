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
// when unzip cannot be started at all.
//
// unzip does not take every name as the name of one file, so two kinds of name are
// handed over in another form that names the same file:
// - A name that begins with "-" would be read as options: it goes as "./" and the name.
// - A name that holds *, ? or [ (unless a \ makes it plain) is read as a pattern.
//   unzip then opens the directories before the last "/" as they stand, but matches the
//   file name after it against the files there: * and ? are wildcards, [...] is a set of
//   characters and \ makes the next character plain. 'x[1].zip' would open x1.zip. In
//   brackets a character stands for itself, so each *, ? and [ of the file name goes in
//   brackets, and each \ there is doubled: 'x[[]1].zip' opens x[1].zip. A "]" with no "["
//   before it is plain already.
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
    bool pattern = false;
    for (const char* c = name; *c != '\0'; c++) {
        if (*c == '\\' && c[1] != '\0') {
            c++;
        } else if (*c == '*' || *c == '?' || *c == '[') {
            pattern = true;
        }
    }

    std::unique_ptr<char, decltype(&free)> handed(nullptr, &free);
    if (name[0] == '-' || pattern) {
        // At most "./" in front, and three bytes for each byte of the name.
        handed.reset(static_cast<char*>(malloc(2 + 3 * strlen(name) + 1)));
        if (!handed) { perror("malloc"); return 1; }
        char* out = handed.get();
        if (name[0] == '-') { *out++ = '.'; *out++ = '/'; }
        const char* slash = strrchr(name, '/');
        const char* fileName = (slash == nullptr) ? name : slash + 1;
        for (const char* c = name; *c != '\0'; c++) {
            if (pattern && c >= fileName && (*c == '*' || *c == '?' || *c == '[')) {
                *out++ = '['; *out++ = *c; *out++ = ']';
            } else if (pattern && c >= fileName && *c == '\\') {
                *out++ = '\\'; *out++ = '\\';
            } else {
                *out++ = *c;
            }
        }
        *out = '\0';
        name = handed.get();
    }

    std::array<char*, 3> args = {const_cast<char*>("unzip"), name, nullptr};
    execvp("unzip", args.data());
    perror("execvp error");
    return 1;
}
