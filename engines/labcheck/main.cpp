// lab-check: the engine of ./lab check.
//
//   usage: lab-check check --source DIR --build DIR --scratch DIR [--jobs N] [--junit FILE]
//                          [--no-race-rows] [--only FILTER] NAME FILE...
//
// It builds each FILE as the program NAME and runs NAME's rows of the project's tests
// against it (see check.h). Built with the test programs, which it needs; lab-recipe, which
// builds changed copies for the tour and the lab's exercises, comes with the programs.
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "build.h"
#include "check.h"
#include "recipe.h"

namespace {

using labcheck::fs::path;

int usage() {
  std::cerr << "usage: lab-check check --source DIR --build DIR --scratch DIR [--jobs N]"
               " [--junit FILE] [--no-race-rows] [--only FILTER] NAME FILE...\n";
  return 2;
}

// The options (--NAME VALUE, or --NAME alone when it is a switch) and the other words.
struct Words {
  std::map<std::string, std::string> options;
  std::vector<std::string> rest;
};
std::optional<Words> read(int argc, char* argv[], const std::vector<std::string>& valued,
                          const std::vector<std::string>& switches) {
  Words words;
  for (int i = 2; i < argc; i++) {
    const std::string word = argv[i];
    bool known = false;
    for (const std::string& name : valued)
      if (word == "--" + name) {
        if (i + 1 >= argc) return std::nullopt;
        words.options[name] = argv[++i];
        known = true;
      }
    for (const std::string& name : switches)
      if (word == "--" + name) {
        words.options[name] = "";
        known = true;
      }
    if (!known && word.rfind("--", 0) == 0 && words.rest.empty()) return std::nullopt;
    if (!known) words.rest.push_back(word);
  }
  return words;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "check") {
    const auto words =
        read(argc, argv, {"source", "build", "scratch", "jobs", "junit", "self", "only"},
             {"no-race-rows"});
    if (!words || words->rest.size() < 2 || !words->options.count("source") ||
        !words->options.count("build") || !words->options.count("scratch"))
      return usage();
    labcheck::CheckOptions o;
    // The paths as full paths: the rows run elsewhere.
    o.sourceTree = labcheck::fs::absolute(words->options.at("source"));
    o.build = labcheck::fs::absolute(words->options.at("build"));
    o.scratch = labcheck::fs::absolute(words->options.at("scratch"));
    o.program = words->rest[0];
    for (size_t i = 1; i < words->rest.size(); i++)
      o.files.push_back(labcheck::fs::absolute(words->rest[i]));
    if (words->options.count("jobs")) {
      const std::string jobs = words->options.at("jobs");
      char* end = nullptr;
      const long n = std::strtol(jobs.c_str(), &end, 10);
      if (jobs.empty() || *end != '\0' || n < 1 || n > 1000) {
        std::cerr << "lab-check: --jobs takes a number of rows from 1 to 1000, not '" << jobs
                  << "'\n";
        return 2;
      }
      o.jobs = static_cast<int>(n);
    }
    if (words->options.count("junit")) o.junit = labcheck::fs::absolute(words->options.at("junit"));
    if (words->options.count("self")) o.self = words->options.at("self");
    if (words->options.count("only")) o.only = words->options.at("only");
    o.races = words->options.count("no-race-rows") == 0;
    return labcheck::runCheck(o);
  }
  return usage();
}
