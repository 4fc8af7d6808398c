// Prints, in bytes, what this process can still be given (memory::room, threads/
// memory_check.h): what the machine and the memory cgroups it runs in have left. The
// configure step runs it once, to size the build's compiler pool and the tests' memory.
#include <cstdio>

#include "memory_check.h"

int main() { std::printf("%llu\n", static_cast<unsigned long long>(memory::room())); }
