// lab-recipe: a changed copy of a program built as the build builds the program, from the
// build's own account of itself (CMake's File API). The tour shows the command; the lab's
// exercises build their copies with it.
//
//   usage: lab-recipe command --build DIR --target NAME --file COPY.cpp --output COPY
//          lab-recipe build --build DIR --target TARGET --source SOURCE --file FILE
//                           --output PROGRAM [OPTION...]
//
// command prints the one command that compiles and links COPY.cpp as the build builds the
// program NAME. build compiles FILE with the options the build gives SOURCE of TARGET and
// links it as TARGET, with OPTION... added to both (-fsanitize=thread); the compiler's
// messages go to standard error.
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "recipe.h"

namespace {

int usage() {
  std::cerr << "usage: lab-recipe command --build DIR --target NAME --file COPY.cpp --output COPY\n"
               "       lab-recipe build --build DIR --target TARGET --source SOURCE --file FILE"
               " --output PROGRAM [OPTION...]\n";
  return 2;
}

// The options --NAME VALUE, for the names given, and the other words after them.
bool read(int argc, char* argv[], const std::vector<std::string>& names,
          std::map<std::string, std::string>& options, std::vector<std::string>& rest) {
  for (int i = 2; i < argc; i++) {
    const std::string word = argv[i];
    bool known = false;
    for (const std::string& name : names)
      if (word == "--" + name && i + 1 < argc) {
        options[name] = argv[++i];
        known = true;
      }
    if (!known && word.rfind("--", 0) == 0) return false;
    if (!known) rest.push_back(word);
  }
  for (const std::string& name : names)
    if (options.count(name) == 0) return false;
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  std::map<std::string, std::string> o;
  std::vector<std::string> rest;
  if (command == "build") {
    if (!read(argc, argv, {"build", "target", "source", "file", "output"}, o, rest)) return usage();
    return labcheck::buildCopy(o["build"], o["target"], o["source"], o["file"], o["output"], rest,
                               "lab");
  }
  if (command == "command") {
    if (!read(argc, argv, {"build", "target", "file", "output"}, o, rest) || !rest.empty())
      return usage();
    std::string error;
    std::optional<labcheck::Recipe> recipe;
    if (labcheck::answered(o["build"], &error))
      recipe = labcheck::recipeOf(o["build"], o["target"], "", &error);
    if (!recipe) {
      std::cerr << "lab-recipe: " << error << "\n";
      return 1;
    }
    std::cout << labcheck::oneCommand(*recipe, o["file"], o["output"]) << "\n";
    return 0;
  }
  return usage();
}
