#include "recipe.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "json.h"

namespace labcheck {

namespace {

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr std::string_view client = "client-demos";

std::optional<json::Value> readJson(const fs::path& file, std::string* error) {
  std::ifstream probe(file);
  if (!probe) {
    *error = "cannot read " + file.string();
    return std::nullopt;
  }
  std::string why;
  std::optional<json::Value> value = json::parse(slurp(file), &why);
  if (!value) *error = file.string() + ": " + why;
  return value;
}

// A path of the codemodel: relative ones are under `base`.
fs::path under(const fs::path& base, const std::string& path) {
  const fs::path p(path);
  return p.is_absolute() ? p : base / p;
}

}  // namespace

fs::path queryFile(const fs::path& build) {
  return build / ".cmake/api/v1/query" / client / "codemodel-v2";
}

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
    inWord = true;
    if (c == '\'') {
      for (i++; i < text.size() && text[i] != '\''; i++) word += text[i];
    } else if (c == '"') {
      for (i++; i < text.size() && text[i] != '"'; i++) {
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

std::vector<std::string> learnerOptions(const std::vector<std::string>& options) {
  std::vector<std::string> kept;
  for (const std::string& option : options)
    if (option != "-Werror" && option != "-Wold-style-cast" && option != "-Wsign-conversion")
      kept.push_back(option);
  return kept;
}

std::vector<std::string> copyOptions(const std::vector<std::string>& options) {
  std::vector<std::string> kept;
  for (const std::string& option : options)
    if (option != "-Werror") kept.push_back(option);
  return kept;
}

std::optional<Recipe> recipeOf(const fs::path& build, std::string_view target,
                               std::string_view source, std::string* error) {
  // The newest index of the replies names the codemodel and the toolchains.
  const fs::path replies = build / ".cmake/api/v1/reply";
  std::error_code failed;
  fs::path index;
  for (const auto& entry : fs::directory_iterator(replies, failed)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("index-", 0) == 0 && name.size() > 5 &&
        name.compare(name.size() - 5, 5, ".json") == 0 && (index.empty() || entry.path() > index))
      index = entry.path();
  }
  if (index.empty()) {
    *error = "the build in " + build.string() + " has no reply of CMake's File API (" +
             replies.string() + "); CMake writes one when it configures the build";
    return std::nullopt;
  }
  const std::optional<json::Value> top = readJson(index, error);
  if (!top) return std::nullopt;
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
  for (const json::Value& file : (*described)["sources"].items) {
    const json::Value& groupIndex = file["compileGroupIndex"];
    const std::string path = file["path"].str();
    if (groupIndex.type != json::Value::Type::Number) {
      // No compile of its own: an object of a linked object library, or a header.
      if (path.size() > 2 && path.compare(path.size() - 2, 2, ".o") == 0)
        recipe.objects.push_back(under(sourceDir, path));
      continue;
    }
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
    std::string maker;
    for (const json::Value& dependency : (*described)["dependencies"].items)
      for (const json::Value& entry : targets.items) {
        if (entry["id"].str() != dependency["id"].str()) continue;
        std::string ignored;
        const std::optional<json::Value> library =
            readJson(replies / entry["jsonFile"].str(), &ignored);
        if (!library || (*library)["type"].str() != "OBJECT_LIBRARY") continue;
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
    const bool flags = fragment["role"].str() == "flags";
    for (std::string& word : shellWords(fragment["fragment"].str())) {
      if (flags) {
        recipe.linkFlags.push_back(std::move(word));
      } else if (!word.empty() && word[0] != '-') {
        recipe.linkLibraries.push_back(under(buildDir, word).string());
      } else {
        recipe.linkLibraries.push_back(std::move(word));
      }
    }
  }
  return recipe;
}

}  // namespace labcheck
