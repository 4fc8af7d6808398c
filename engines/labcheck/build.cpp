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
  c.argv = compileArgs(recipe, options, file, object);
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
  c.argv = linkArgs(recipe, ours, libraryObjects, extra, output);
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
