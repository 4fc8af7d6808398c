// The builds of a learner's file (and of a changed copy of a program): the commands that
// compile it with a target's options and link it as the target links its own source,
// with the target's library objects weakened where the file defines some of their
// routines, and what a failed build says in the learner's terms.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"
#include "recipe.h"

namespace labcheck {

// The compiler's limits: a file that makes it grow without end (#include "/dev/zero") or
// think for ever is stopped there.
inline constexpr rlim_t compilerMemory = rlim_t{768} << 20;  // bytes of address space
inline constexpr rlim_t compilerSeconds = 60;                // of processor time

// The compile of `file` into `object` with `options` (a recipe's, or learnerOptions of it).
Command compileCommand(const Recipe& recipe, const std::vector<std::string>& options,
                       const fs::path& file, const fs::path& object, const fs::path& log);
// The link of `ours` (the objects in place of the target's own) with the recipe's library
// objects (or `libraryObjects` in their place) into `output`, with `extra` options.
Command linkCommand(const Recipe& recipe, const std::vector<fs::path>& ours,
                    const std::vector<fs::path>& libraryObjects,
                    const std::vector<std::string>& extra, const fs::path& output,
                    const fs::path& log);
// A weakened copy of a library object: its global definitions (those `nm` lists in
// `listing`, from symbolsCommand) made weak, so that a file that defines one of its
// routines gets its own, and the rest come from the copy. Its undefined references stay
// as they are (objcopy --weaken alone would make them weak too, and the linker would then
// leave those it finds only in a static library unresolved).
Command symbolsCommand(const fs::path& object, const fs::path& listing);
std::vector<std::string> definedSymbols(std::string_view listing);
Command weakenCommand(const fs::path& object, const fs::path& symbols, const fs::path& weakened,
                      const fs::path& log);

// The names a compiler's messages say are missing (not declared, no such type, no such
// member), each once, in the order they come; g++'s and clang's wordings.
std::vector<std::string> missingNames(std::string_view messages);

// Whether a file's name is that of a C++ source (.cpp, .cc, .cxx, .c++ or .C).
bool isCppSource(const fs::path& file);

}  // namespace labcheck
