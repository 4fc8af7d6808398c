#include "build.h"

#include <algorithm>
#include <regex>
#include <sstream>

namespace labcheck {

namespace {

std::vector<std::pair<int, rlim_t>> compilerLimits() {
  return {{RLIMIT_AS, compilerMemory}, {RLIMIT_CPU, compilerSeconds}, {RLIMIT_CORE, 0}};
}

}  // namespace

Command compileCommand(const Recipe& recipe, const std::vector<std::string>& options,
                       const fs::path& file, const fs::path& object, const fs::path& log) {
  Command c;
  c.argv = {recipe.compiler};
  c.argv.insert(c.argv.end(), options.begin(), options.end());
  c.argv.insert(c.argv.end(), {"-c", file.string(), "-o", object.string()});
  c.output = log;
  c.limits = compilerLimits();
  c.timeout = std::chrono::seconds(2 * compilerSeconds);
  return c;
}

Command linkCommand(const Recipe& recipe, const std::vector<fs::path>& ours,
                    const std::vector<fs::path>& libraryObjects,
                    const std::vector<std::string>& extra, const fs::path& output,
                    const fs::path& log) {
  Command c;
  c.argv = {recipe.compiler};
  c.argv.insert(c.argv.end(), recipe.linkFlags.begin(), recipe.linkFlags.end());
  c.argv.insert(c.argv.end(), extra.begin(), extra.end());
  for (const fs::path& object : ours) c.argv.push_back(object.string());
  for (const fs::path& object : libraryObjects) c.argv.push_back(object.string());
  c.argv.insert(c.argv.end(), {"-o", output.string()});
  c.argv.insert(c.argv.end(), recipe.linkLibraries.begin(), recipe.linkLibraries.end());
  c.output = log;
  c.limits = compilerLimits();
  c.timeout = std::chrono::seconds(2 * compilerSeconds);
  return c;
}

Command symbolsCommand(const fs::path& object, const fs::path& listing) {
  Command c;
  c.argv = {"nm", "--defined-only", "--extern-only", "-P", object.string()};
  c.output = listing;
  c.timeout = std::chrono::seconds(30);
  return c;
}

std::vector<std::string> definedSymbols(std::string_view listing) {
  // "NAME TYPE VALUE SIZE" (POSIX form); a unique global (u) stays as it is.
  std::vector<std::string> names;
  std::istringstream in{std::string(listing)};
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string name, type;
    if (fields >> name >> type && type != "u" && type != "U" && type != "w" && type != "v")
      names.push_back(name);
  }
  return names;
}

Command weakenCommand(const fs::path& object, const fs::path& symbols, const fs::path& weakened,
                      const fs::path& log) {
  Command c;
  c.argv = {"objcopy", "--weaken-symbols=" + symbols.string(), object.string(), weakened.string()};
  c.output = log;
  c.timeout = std::chrono::seconds(30);
  return c;
}

std::string oneCommand(const Recipe& recipe, const fs::path& file, const fs::path& output) {
  std::vector<std::string> words = {recipe.compiler};
  const std::vector<std::string> options = copyOptions(recipe.compile);
  words.insert(words.end(), options.begin(), options.end());
  words.push_back(file.string());
  for (const fs::path& object : recipe.objects) words.push_back(object.string());
  // The link's own options, less those the compile already gave.
  for (const std::string& flag : recipe.linkFlags)
    if (std::find(options.begin(), options.end(), flag) == options.end()) words.push_back(flag);
  words.insert(words.end(), {"-o", output.string()});
  words.insert(words.end(), recipe.linkLibraries.begin(), recipe.linkLibraries.end());
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line += ' ';
    line += shellQuoted(word);
  }
  return line;
}

std::vector<std::string> missingNames(std::string_view messages) {
  // g++: 'X' was not declared in this scope; 'X' does not name a type; 'X' has not been
  // declared; has no member named 'X'. clang: unknown type name 'X'; use of undeclared
  // identifier 'X'; no member named 'X' in …
  // g++ quotes names with ‘ and ’ where the locale allows them.
  static const std::string name = "(?:'|\xE2\x80\x98)([A-Za-z_][A-Za-z0-9_]*)(?:'|\xE2\x80\x99)";
  static const std::regex patterns[] = {
      std::regex("error: " + name +
                 " (was not declared|does not name a type|has not been declared)"),
      std::regex("error: .* has no member named " + name),
      std::regex("error: unknown type name " + name),
      std::regex("error: use of undeclared identifier " + name),
      std::regex("error: no member named " + name),
  };
  std::vector<std::string> names;
  std::istringstream in{std::string(messages)};
  for (std::string line; std::getline(in, line);) {
    line.resize(std::min<size_t>(line.size(), 2000));  // a line of megabytes says nothing more
    for (const std::regex& pattern : patterns) {
      std::smatch m;
      if (std::regex_search(line, m, pattern) &&
          std::find(names.begin(), names.end(), m[1].str()) == names.end())
        names.push_back(m[1].str());
    }
  }
  return names;
}

bool isCppSource(const fs::path& file) {
  const std::string extension = file.extension().string();
  return extension == ".cpp" || extension == ".cc" || extension == ".cxx" || extension == ".c++" ||
         extension == ".C";
}

}  // namespace labcheck
