/*
 * Turns CMake's File API replies into a recipe for one target and builds or prints compile and
 * link commands from it. A caller first has answered() make sure a reply exists, configuring the
 * build again if need be, then recipeOf() follows the newest index to the codemodel, the target
 * and the toolchains. compileArgs() and linkArgs() turn the recipe into argument lists, which
 * buildCopy() runs, while oneCommand() writes a single shell line instead. The state shared
 * between processes is the build's API folder: answered() holds its lock exclusively and
 * recipeOf() shares it, each taking its own.
 */
#include "recipe.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include "json.h"

namespace labcheck {

// An empty file and one that cannot be opened look the same here, so readJson() probes the file
// itself before it calls this.
std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

// Used twice over: as the folder name of the query and as the key under "reply" in the index. The
// two must stay equal, and a new name makes builds already answered configure once more.
constexpr std::string_view client = "client-demos";

// A lock on the File API's folder of the build: held exclusive while cmake configures the
// build to answer the query, shared while the replies are read, so that no reader sees
// replies that a configure is writing (checks run side by side, the lab's tests among
// them). Nothing when the folder cannot be opened: then there is nothing to read either.
class ApiLock {
 public:
  // The folder is made first, so that a build without any query yet still has something to lock.
  // flock() waits until the lock is free. O_CLOEXEC matters because a forked child shares the
  // lock: without it, a process that cmake leaves running could keep the lock after this object is
  // gone.
  ApiLock(const fs::path& build, int how) {
    std::error_code ignored;
    fs::create_directories(build / ".cmake/api/v1", ignored);
    fd_ = ::open((build / ".cmake/api/v1").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) ::flock(fd_, how);
  }
  // Closing the descriptor is what releases the lock.
  ~ApiLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice and drop the lock early.
  ApiLock(const ApiLock&) = delete;
  ApiLock& operator=(const ApiLock&) = delete;

 private:
  int fd_ = -1;
};

// The newest index of the build's replies, or an empty path.
fs::path newestIndex(const fs::path& replies) {
  std::error_code failed;
  fs::path index;
  // Names are compared as text, not by file time: CMake names its index files so that the largest
  // name is the current one. A missing reply folder sets `failed`, the loop does not run, and the
  // result is empty.
  for (const auto& entry : fs::directory_iterator(replies, failed)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("index-", 0) == 0 && name.size() > 5 &&
        name.compare(name.size() - 5, 5, ".json") == 0 && (index.empty() || entry.path() > index))
      index = entry.path();
  }
  return index;
}

// `error` is written only on failure, and tells a file that cannot be opened from one that does
// not parse.
std::optional<json::Value> readJson(const fs::path& file, std::string* error) {
  std::ifstream probe(file);
  if (!probe) {
    *error = "cannot read " + file.string();
    return std::nullopt;
  }
  std::string why;
  std::optional<json::Value> value = json::parse(readText(file), &why);
  if (!value) *error = file.string() + ": " + why;
  return value;
}

// A path of the codemodel: relative ones are under `base`.
fs::path under(const fs::path& base, const std::string& path) {
  const fs::path p(path);
  return p.is_absolute() ? p : base / p;
}

// Runs `argv` (its first word found on PATH) with its standard output and error into
// `log`, and waits for it; true when it ended with status 0.
bool ranWell(const std::vector<std::string>& argv, const fs::path& log) {
  // execvp() wants writable char pointers, so the words are copied. `pointers` points into
  // `words`, which must therefore not change afterwards; both are ready before the fork, which
  // leaves the child nothing to allocate.
  std::vector<std::string> words = argv;
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  const std::string logPath = log.string();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The log is truncated on each run, so a caller must read it before it runs another command
    // with the same log.
    const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
    ::execvp(pointers[0], pointers.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal that interrupts the wait is no end of the child, so the wait is taken up again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that could not open its log or find the program exits with 127, and so counts as
  // failed like the command itself failing.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// `options` keep their order, since a later option can override an earlier one.
std::vector<std::string> compileArgs(const Recipe& recipe, const std::vector<std::string>& options,
                                     const fs::path& file, const fs::path& object) {
  std::vector<std::string> argv = {recipe.compiler};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-c", file.string(), "-o", object.string()});
  return argv;
}

// The order matters: a linker takes from a static library only what the objects before it still
// need, so the libraries come after both groups of objects. `extra` follows the recipe's flags and
// can override them.
std::vector<std::string> linkArgs(const Recipe& recipe, const std::vector<fs::path>& ours,
                                  const std::vector<fs::path>& libraryObjects,
                                  const std::vector<std::string>& extra, const fs::path& output) {
  std::vector<std::string> argv = {recipe.compiler};
  argv.insert(argv.end(), recipe.linkFlags.begin(), recipe.linkFlags.end());
  argv.insert(argv.end(), extra.begin(), extra.end());
  for (const fs::path& object : ours) argv.push_back(object.string());
  for (const fs::path& object : libraryObjects) argv.push_back(object.string());
  argv.insert(argv.end(), {"-o", output.string()});
  argv.insert(argv.end(), recipe.linkLibraries.begin(), recipe.linkLibraries.end());
  return argv;
}

// Compiles and links in one go, so an option both steps share is given once: with compile options
// -O2 -g and link flags -O2 -rdynamic, only -rdynamic is added after the objects. Each word is
// quoted on its own, so paths with spaces survive pasting.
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

// The exclusive lock spans both the look and the configure, so a second process that waited here
// finds the reply of the first and returns without running cmake. Do not call recipeOf() from
// inside: it locks through a descriptor of its own and would wait for this one forever.
bool answered(const fs::path& build, std::string* error) {
  const ApiLock lock(build, LOCK_EX);
  const fs::path replies = build / ".cmake/api/v1/reply";
  std::error_code failed;
  // Answered when the newest index holds the reply to this client's query: an index of a
  // configure made before the query was there answers other clients only.
  const fs::path index = newestIndex(replies);
  // An index that cannot be read or parsed counts as no answer and leads to a new configure; its
  // error text is dropped.
  if (!index.empty()) {
    std::string ignored;
    const std::optional<json::Value> top = readJson(index, &ignored);
    if (top && !(*top)["reply"][client]["codemodel-v2"]["jsonFile"].str().empty()) return true;
  }
  // Without a cache, cmake would take the folder for a source tree rather than for a build to
  // configure again.
  if (!fs::exists(build / "CMakeCache.txt")) {
    *error = build.string() + " is no CMake build: it has no CMakeCache.txt";
    return false;
  }
  if (::access(build.c_str(), W_OK) != 0) {
    *error = "the build in " + build.string() + " has no reply of CMake's File API, and you" +
             " cannot write there to configure it again (cmake " + build.string() + ")";
    return false;
  }
  fs::create_directories(queryFile(build).parent_path(), failed);
  // Empty files are enough, as CMake reads the request from the file's name. The toolchains query
  // goes beside it because recipeOf() takes the compiler's path from that reply.
  std::ofstream(queryFile(build)).flush();
  std::ofstream(queryFile(build).parent_path() / "toolchains-v1").flush();
  const fs::path log = build / ".cmake/api/v1/configure.log";
  if (!ranWell({"cmake", build.string()}, log)) {
    *error = "cmake " + build.string() +
             " failed, and its build has no reply of CMake's File API: " + readText(log);
    return false;
  }
  return true;
}

// The copy takes the place of the target's own sources: it is the only object linked besides those
// of the object libraries. Errors are printed after `self`, the name the caller wants shown.
int buildCopy(const fs::path& build, const std::string& target, const std::string& source,
              const fs::path& file, const fs::path& output, const std::vector<std::string>& extra,
              const std::string& self) {
  std::string error;
  std::optional<Recipe> recipe;
  if (answered(build, &error)) recipe = recipeOf(build, target, source, &error);
  if (!recipe) {
    std::cerr << self << ": " << error << "\n";
    return 1;
  }
  // `extra` comes last, so it can override the project's options; it goes to the link below as
  // well, because an option such as -fsanitize=thread is needed in both steps.
  std::vector<std::string> options = copyOptions(recipe->compile);
  options.insert(options.end(), extra.begin(), extra.end());
  // Both names derive from the output: `out` gives out.o and out.log. Builds that run side by side
  // therefore need different outputs.
  const fs::path object = output.string() + ".o", log = output.string() + ".log";
  bool built = ranWell(compileArgs(*recipe, options, file, object), log);
  // Printed before the link starts, since the link truncates the same log.
  std::cerr << readText(log);
  if (built) {
    built = ranWell(linkArgs(*recipe, {object}, recipe->objects, extra, output), log);
    std::cerr << readText(log);
  }
  std::error_code ignored;
  fs::remove(object, ignored);
  fs::remove(log, ignored);
  return built ? 0 : 1;
}

fs::path queryFile(const fs::path& build) {
  return build / ".cmake/api/v1/query" / client / "codemodel-v2";
}

// Quoted and bare pieces that touch form one word: a 'b c'"d" gives the two words a and b cd. A
// quote left open runs to the end of the text.
std::vector<std::string> shellWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    // Kept apart from `word` being empty, so that '' still yields a word, an empty one.
    inWord = true;
    if (c == '\'') {
      // The loop stops on the closing quote, and the outer loop's i++ steps over it.
      for (i++; i < text.size() && text[i] != '\''; i++) word += text[i];
    } else if (c == '"') {
      for (i++; i < text.size() && text[i] != '"'; i++) {
        // Inside double quotes a backslash escapes only these characters: "a\"b" gives a"b, while
        // "a\b" keeps its backslash.
        if (text[i] == '\\' && i + 1 < text.size() &&
            std::string_view("$`\"\\\n").find(text[i + 1]) != std::string_view::npos)
          i++;
        word += text[i];
      }
    } else if (c == '\\' && i + 1 < text.size()) {
      word += text[++i];
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// The empty word must be quoted, or it would vanish from the command line. A single quote cannot
// stand inside single quotes, so the quoting is closed, an escaped quote added and the quoting
// opened again: it's becomes 'it'\''s'.
std::string shellQuoted(std::string_view word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./=+:,@%-").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(word);
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

// For example, -Wall -Werror -Wconversion becomes -Wall -Wconversion -Wno-old-style-cast
// -Wno-sign-conversion. -Wconversion itself stays, and without any of the three style warnings
// nothing is appended.
std::vector<std::string> learnerOptions(const std::vector<std::string>& options) {
  std::vector<std::string> kept;
  bool cStyle = false;  // a warning that flags plain C-style code is on
  for (const std::string& option : options) {
    const bool flagsCStyle = option == "-Wold-style-cast" || option == "-Wsign-conversion";
    cStyle = cStyle || flagsCStyle || option == "-Wconversion";
    if (option != "-Werror" && !flagsCStyle) kept.push_back(option);
  }
  // clang's -Wconversion turns -Wsign-conversion on by itself: the -Wno- forms, last,
  // turn both off whatever turned them on.
  if (cStyle) kept.insert(kept.end(), {"-Wno-old-style-cast", "-Wno-sign-conversion"});
  return kept;
}

// Only the exact word is dropped: a form such as -Werror=return-type stays.
std::vector<std::string> copyOptions(const std::vector<std::string>& options) {
  std::vector<std::string> kept;
  for (const std::string& option : options)
    if (option != "-Werror") kept.push_back(option);
  return kept;
}

// The shared lock is held until the return, because the replies are read one after another and
// must all come from the same configure.
std::optional<Recipe> recipeOf(const fs::path& build, std::string_view target,
                               std::string_view source, std::string* error) {
  // The newest index of the replies names the codemodel and the toolchains.
  const ApiLock lock(build, LOCK_SH);
  const fs::path replies = build / ".cmake/api/v1/reply";
  const fs::path index = newestIndex(replies);
  if (index.empty()) {
    *error = "the build in " + build.string() + " has no reply of CMake's File API (" +
             replies.string() + "); CMake writes one when it configures the build";
    return std::nullopt;
  }
  const std::optional<json::Value> top = readJson(index, error);
  if (!top) return std::nullopt;
  // `ours` refers into `top`, which has to outlive it.
  const json::Value& ours = (*top)["reply"][client];
  const std::string codemodelFile = ours["codemodel-v2"]["jsonFile"].str();
  const std::string toolchainsFile = ours["toolchains-v1"]["jsonFile"].str();
  if (codemodelFile.empty()) {
    *error = index.string() + " answers no query of " + std::string(client) +
             " for codemodel-v2; CMake answers it when it configures the build again";
    return std::nullopt;
  }
  const std::optional<json::Value> model = readJson(replies / codemodelFile, error);
  if (!model) return std::nullopt;
  const fs::path sourceDir = (*model)["paths"]["source"].str();
  const fs::path buildDir = (*model)["paths"]["build"].str();
  const json::Value& configurations = (*model)["configurations"];
  if (!configurations.isArray() || configurations.items.empty()) {
    *error = codemodelFile + " holds no configuration";
    return std::nullopt;
  }
  std::string targetFile;
  // Only the first configuration is looked at, which matters for a generator that writes several.
  const json::Value& targets = configurations.items[0]["targets"];
  for (const json::Value& entry : targets.items)
    if (entry["name"].str() == target) targetFile = entry["jsonFile"].str();
  if (targetFile.empty()) {
    *error = "the build in " + build.string() + " has no target " + std::string(target);
    return std::nullopt;
  }
  const std::optional<json::Value> described = readJson(replies / targetFile, error);
  if (!described) return std::nullopt;

  Recipe recipe;
  // The compiler of C++ sources, from the toolchains the build found.
  if (!toolchainsFile.empty()) {
    if (const std::optional<json::Value> toolchains = readJson(replies / toolchainsFile, error))
      for (const json::Value& chain : (*toolchains)["toolchains"].items)
        if (chain["language"].str() == "CXX") recipe.compiler = chain["compiler"]["path"].str();
  }
  if (recipe.compiler.empty()) {
    *error = "the build in " + build.string() + " names no C++ compiler (toolchains-v1)";
    return std::nullopt;
  }

  const json::Value& groups = (*described)["compileGroups"];
  const json::Value* group = nullptr;
  // The first C++ source that matches gives the options, but the loop goes on, since objects to
  // link may be listed after it. `source` is compared with the path as the reply spells it.
  for (const json::Value& file : (*described)["sources"].items) {
    const json::Value& groupIndex = file["compileGroupIndex"];
    const std::string path = file["path"].str();
    if (groupIndex.type != json::Value::Type::Number) {
      // No compile of its own: an object of a linked object library, or a header.
      if (path.size() > 2 && path.compare(path.size() - 2, 2, ".o") == 0)
        recipe.objects.push_back(under(sourceDir, path));
      continue;
    }
    // The index points into compileGroups, where sources with the same options share an entry; it
    // is checked against the size before use.
    const size_t at = static_cast<size_t>(groupIndex.number);
    if (group == nullptr && at < groups.items.size() &&
        groups.items[at]["language"].str() == "CXX" && (source.empty() || path == source)) {
      group = &groups.items[at];
      recipe.source = under(sourceDir, path);
    }
  }
  if (group == nullptr) {
    *error = "the target " + std::string(target) + " of the build in " + build.string() +
             " compiles no C++ source " + std::string(source);
    return std::nullopt;
  }
  // The object library that makes each object: among the target's dependencies, the one
  // whose artifacts the object is.
  for (const fs::path& object : recipe.objects) {
    // Pushed even when no maker was found, as an empty name, so that objectTargets[i] keeps
    // belonging to objects[i].
    std::string maker;
    for (const json::Value& dependency : (*described)["dependencies"].items)
      for (const json::Value& entry : targets.items) {
        if (entry["id"].str() != dependency["id"].str()) continue;
        std::string ignored;
        const std::optional<json::Value> library =
            readJson(replies / entry["jsonFile"].str(), &ignored);
        if (!library || (*library)["type"].str() != "OBJECT_LIBRARY") continue;
        // The two paths have different bases: with sources in /s and the build in /s/b, the object
        // b/x.o and the artifact x.o both become /s/b/x.o. Normalizing removes differences such as
        // /./ before the comparison.
        for (const json::Value& artifact : (*library)["artifacts"].items)
          if (under(buildDir, artifact["path"].str()).lexically_normal() ==
              object.lexically_normal())
            maker = entry["name"].str();
      }
    recipe.objectTargets.push_back(maker);
  }
  // In the order CMake writes them: definitions, include folders, then the flags.
  for (const json::Value& define : (*group)["defines"].items)
    recipe.compile.push_back("-D" + define["define"].str());
  for (const json::Value& include : (*group)["includes"].items) {
    // A missing isSystem counts as false. The distinction is kept because compilers hold back
    // warnings from -isystem folders.
    const bool system =
        include["isSystem"].type == json::Value::Type::Bool && include["isSystem"].boolean;
    recipe.compile.push_back(system ? "-isystem" : "-I");
    recipe.compile.push_back(include["path"].str());
  }
  for (const json::Value& fragment : (*group)["compileCommandFragments"].items)
    for (std::string& word : shellWords(fragment["fragment"].str()))
      recipe.compile.push_back(std::move(word));

  // The link: flags first, then the objects, then the libraries and their folders. A
  // library named by a relative path is one of the build's own, under its folder.
  for (const json::Value& fragment : (*described)["link"]["commandFragments"].items) {
    // Fragments with any other role, library folders among them, go to linkLibraries in the order
    // they came.
    const bool flags = fragment["role"].str() == "flags";
    for (std::string& word : shellWords(fragment["fragment"].str())) {
      if (flags) {
        recipe.linkFlags.push_back(std::move(word));
      } else if (!word.empty() && word[0] != '-') {
        // For example, libx.a becomes BUILD/libx.a, so the link works from any folder; an absolute
        // path stays as it is, and so does a word like -lm below.
        recipe.linkLibraries.push_back(under(buildDir, word).string());
      } else {
        recipe.linkLibraries.push_back(std::move(word));
      }
    }
  }
  return recipe;
}

}  // namespace labcheck
