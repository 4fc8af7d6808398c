// How the build compiles and links one of its targets, read from CMake's File API (the
// codemodel-v2 reply in BUILD/.cmake/api/v1/reply), never from the files CMake writes for
// its generator: the compiler, the options of each source, the link's options and
// libraries, and the objects of the object libraries the target links.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace labcheck {

namespace fs = std::filesystem;

// The whole text of `file`: empty when it cannot be read.
std::string readText(const fs::path& file);

// The query that asks CMake for the reply: the file this names, made before CMake
// configures the build (it reads queries as it starts).
fs::path queryFile(const fs::path& build);

struct Recipe {
  std::string compiler;                    // the C++ compiler, as CMake runs it
  std::vector<std::string> compile;        // the source's options: definitions, include
                                           // folders and flags, without -c, -o or the source
  std::vector<std::string> linkFlags;      // the link's options before the objects
  std::vector<std::string> linkLibraries;  // after them: libraries, as full paths
  std::vector<fs::path> objects;           // the object libraries' objects the target links
  std::vector<std::string> objectTargets;  // the object library that makes each of them
  fs::path source;                         // the target's source the options are those of
};

// The target `target` of the build in `build`, as far as one of its C++ sources (`source`,
// a path under the source tree, or any of them when empty) is concerned. Nothing, with
// `error` saying why, when the build has no reply, no such target or no such source.
std::optional<Recipe> recipeOf(const fs::path& build, std::string_view target,
                               std::string_view source, std::string* error);

// The words of a command fragment as a POSIX shell splits them ('…', "…" and \ quote),
// with nothing expanded.
std::vector<std::string> shellWords(std::string_view fragment);
// A word as a POSIX shell reads it back: as it is, or in single quotes.
std::string shellQuoted(std::string_view word);

// The words that compile `file` into `object` with `options` (a recipe's, or
// learnerOptions or copyOptions of them).
std::vector<std::string> compileArgs(const Recipe& recipe, const std::vector<std::string>& options,
                                     const fs::path& file, const fs::path& object);
// The words that link `ours` (the objects in place of the target's own) with
// `libraryObjects` (the recipe's, or copies of them) into `output`, with `extra` options.
std::vector<std::string> linkArgs(const Recipe& recipe, const std::vector<fs::path>& ours,
                                  const std::vector<fs::path>& libraryObjects,
                                  const std::vector<std::string>& extra, const fs::path& output);
// One shell command that compiles `file` and links it into `output`, as the build builds
// the target (for a learner to type again): the compiler, the options, the file, the
// library objects and the link's options and libraries.
std::string oneCommand(const Recipe& recipe, const fs::path& file, const fs::path& output);

// Makes sure the build in `build` has the File API's reply the recipes read: a build
// configured only once, before its query was there, gets it by configuring again (cmake
// BUILD), where the user may write. False, with `error`, when it cannot be had.
bool answered(const fs::path& build, std::string* error);

// Builds `file` (a changed copy of a program's source) as the build builds `target` from
// `source`, into `output`, with `extra` options added to the compile and to the link
// (-fsanitize=thread); the compiler's messages on standard error. Returns 0 when it built.
int buildCopy(const fs::path& build, const std::string& target, const std::string& source,
              const fs::path& file, const fs::path& output, const std::vector<std::string>& extra,
              const std::string& self);

// A learner's file is built with the project's options less those that turn warnings into
// errors and those that flag plain C-style code (casts in C's form, a signed value
// converted to an unsigned one); every other warning of the project stays.
std::vector<std::string> learnerOptions(const std::vector<std::string>& options);
// The options a build of the project's own code keeps: all but -Werror, since a copy
// with a change is not held to the developers' rule.
std::vector<std::string> copyOptions(const std::vector<std::string>& options);

}  // namespace labcheck
