// argmean: lists its argument vector, then the mean of the elements that read as integers.
//
//   usage: argmean [ARGUMENT...]
//   run:   ./argmean 1 2         ./argmean 1000000 0 0         ./argmean 8kg -2.5 ' +3' none
//
// Each element, the program's name included, is read as "%d" reads it: leading white
// space, a sign and digits, up to the first other character, so 8kg counts as 8, -2.5 as
// -2 and none not at all. The sum is kept in 64 bits, so it never wraps, but the mean is
// computed in single precision: notice 333333.343750 where double precision would give
// 333333.333333, and 100000001 printed as 100000000. With nothing to count the quotient
// is 0/0, not a number: on x86-64 the processor's default NaN has its sign bit set, and
// glibc's printf shows it as -nan.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[]) {
    std::int64_t sum = 0;
    int count = 0;
    int value;

    for (int i = 0; i < argc; i++) {
        printf("argv[%d]=%s\n", i, argv[i]);
        // sscanf's "%d" leaves a number beyond int undefined. strtol reads the same text
        // (white space, a sign, digits), and the conversion to int keeps its low 32 bits, which
        // is what this C library's own "%d" gives for such a number.
        char* end;
        long scanned = strtol(argv[i], &end, 10);
        if (end != argv[i]) {
            value = static_cast<int>(scanned);
            sum += value;
            count++;
        }
    }

    float mean = static_cast<float>(sum) / static_cast<float>(count);
    printf("avg=%f\n", static_cast<double>(mean));
    if (fflush(stdout) == EOF || ferror(stdout)) { perror("write error"); return 1; }
    return 0;
}
