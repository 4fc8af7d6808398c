// arglist: prints its own argument vector, one element per line with its index.
//
//   usage: arglist [ARGUMENT...]
//   run:   ./arglist one 'two words' ''
//
// Index 0 is the program's name exactly as the starting shell or program passed it;
// the arguments follow, each whole, spaces and all, and an empty one shows as nothing
// after the equals sign. Notice that the shell's quoting is gone by the time the program
// sees its arguments. Started with an empty vector (execve with argv {NULL}), it still gets
// one element: since Linux 5.18 the kernel turns an empty vector into {""}, so it prints
// "argv[0]=".
#include <cstdio>

int main(int argc, char* argv[]) {
    for (int i = 0; i < argc; i++) {
        printf("argv[%d]=%s\n", i, argv[i]);
    }
    if (fflush(stdout) == EOF || ferror(stdout)) { perror("write error"); return 1; }
    return 0;
}
