// The recipe of a target, read from CMake's File API replies recorded from a small project
// (fixtures/project, configured by fixtures/record.sh in "/tmp/lab check fixture"): its
// compiler, the options of its source in CMake's order, the objects of the object library
// it links, its link options and libraries; the replies it cannot use; and the words of a
// command as a shell reads and writes them.
#include "recipe.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using labcheck::Recipe;
using labcheck::recipeOf;
using Words = std::vector<std::string>;

const fs::path replies = fs::path(LABCHECK_FIXTURES) / "fileapi";
// The replies hold full paths from the folder where they were recorded. It need not exist when the
// tests run, as the expected values are only compared as text. Its blanks show that a path stays
// one word.
const std::string recorded = "/tmp/lab check fixture";

TEST(Recipe, OfATargetFromTheCodemodel) {
  std::string error;
  // With no recipe the result is empty and the reason is in error, which the assertion prints.
  const std::optional<Recipe> r = recipeOf(replies, "talk", "talk.cpp", &error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->compiler, "/usr/bin/c++");
  // Definitions, then include folders (a blank in one), then the flags, word by word.
  EXPECT_EQ(r->compile, (Words{"-DGREETING=\"hello world\"", "-I", recorded + "/src/inc lude",
                               "-O3", "-DNDEBUG", "-g", "-Wall", "-Wold-style-cast",
                               "-Wsign-conversion", "-Werror", "-std=c++20"}));
  EXPECT_EQ(r->source, recorded + "/src/talk.cpp");
  // The object library's object, by its full path; a library of the build's own, under it.
  EXPECT_EQ(r->objects,
            (std::vector<fs::path>{recorded + "/build/CMakeFiles/routines.dir/routines.cpp.o"}));
  // The names of the object libraries are kept beside the paths of their objects, in a list of
  // their own.
  EXPECT_EQ(r->objectTargets, (Words{"routines"}));
  // The optimisation flags of the compile are here again because they belong to the link as well;
  // they are not taken out at this stage.
  EXPECT_EQ(r->linkFlags, (Words{"-O3", "-DNDEBUG", "-Wl,--wrap=malloc"}));
  EXPECT_EQ(r->linkLibraries, (Words{recorded + "/build/libhelper.a"}));
}

// An empty source name asks for any C++ source of the target, here talk.cpp, so the recipe is the
// same as when it is named.
TEST(Recipe, AnyCxxSourceWhenNoneIsNamed) {
  std::string error;
  const std::optional<Recipe> r = recipeOf(replies, "talk", "", &error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->source, recorded + "/src/talk.cpp");
}

// A request that must give no recipe. The last field is a part of the message, so that the path
// before it may vary.
struct Refused {
  const char* name;
  std::string build, target, source;
  const char* why;
};
void PrintTo(const Refused& row, std::ostream* os) { *os << row.name; }
class RecipeRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(RecipeRefused, SaysWhy) {
  const Refused& c = GetParam();
  std::string error;
  EXPECT_FALSE(recipeOf(c.build, c.target, c.source, &error));
  EXPECT_NE(error.find(c.why), std::string::npos) << error;
}

// The rows fail one step later each time: no reply at all, a reply without the target, then a
// target without the source. In the last row both names exist in the project, but the source
// belongs to another target, so a search of the whole project by file name would wrongly succeed.
INSTANTIATE_TEST_SUITE_P(
    Replies, RecipeRefused,
    ::testing::Values(
        Refused{"noReply", "/nonexistent", "talk", "", "has no reply of CMake's File API"},
        Refused{"noSuchTarget", replies.string(), "nosuch", "", "has no target nosuch"},
        Refused{"noSuchSource", replies.string(), "talk", "other.cpp",
                "compiles no C++ source other.cpp"},
        // An object library's own source is compiled, but it links nothing of its own.
        Refused{"aLibraryIsNoProgramSource", replies.string(), "helper", "talk.cpp",
                "compiles no C++ source talk.cpp"}),
    [](const auto& p) { return std::string(p.param.name); });

// An index that answers other clients only: the build was configured before the query.
TEST(Recipe, AnIndexWithoutTheQueryAnswered) {
  const fs::path dir = fs::temp_directory_path() / ("labcheck-index-" + std::to_string(getpid()));
  fs::create_directories(dir / ".cmake/api/v1/reply");
  // The stream is a temporary, closed at the end of the statement, so the index is complete on
  // disk before it is read. The x.json it names is not written: the refusal must come from the
  // index alone.
  std::ofstream(dir / ".cmake/api/v1/reply/index-2027.json")
      << R"({"reply": {"client-other": {"codemodel-v2": {"jsonFile": "x.json"}}}})";
  std::string error;
  EXPECT_FALSE(recipeOf(dir, "talk", "", &error));
  EXPECT_NE(error.find("answers no query of client-demos for codemodel-v2"), std::string::npos)
      << error;
  fs::remove_all(dir);
}

// The client's name in this path is the one looked for in the index's reply, as the message in the
// test above shows. The two must change together.
TEST(Recipe, TheQueryFileIsTheClientsOwn) {
  EXPECT_EQ(labcheck::queryFile("/b"),
            fs::path("/b/.cmake/api/v1/query/client-demos/codemodel-v2"));
}

struct LearnerRow {
  const char* name;
  // The options as the project gives them, and those left for a learner's file, in order.
  Words given, kept;
};
void PrintTo(const LearnerRow& row, std::ostream* os) { *os << row.name; }
class LearnerOptions : public ::testing::TestWithParam<LearnerRow> {};

TEST_P(LearnerOptions, LeaveOutTheErrorsAndTheCStyleWarnings) {
  EXPECT_EQ(labcheck::learnerOptions(GetParam().given), GetParam().kept);
}

// The -Wno- options go at the end because the later of two contrary options wins. Both are added
// as soon as one of the warnings concerned is given, even if only -Wconversion or only
// -Wold-style-cast is there. With none of them, as in the row of -Werror and -g, nothing is added.
// The other words keep their places.
INSTANTIATE_TEST_SUITE_P(
    Flags, LearnerOptions,
    ::testing::Values(
        LearnerRow{"theProjectsWarnings",
                   {"-O3", "-Wall", "-Wextra", "-Wconversion", "-Wsign-conversion",
                    "-Wold-style-cast", "-Wshadow", "-std=c++20"},
                   {"-O3", "-Wall", "-Wextra", "-Wconversion", "-Wshadow", "-std=c++20",
                    "-Wno-old-style-cast", "-Wno-sign-conversion"}},
        LearnerRow{"warningsAsErrors", {"-Werror", "-g"}, {"-g"}},
        // clang's -Wconversion holds -Wsign-conversion: it is turned off after it.
        LearnerRow{"conversionAlone",
                   {"-Wconversion", "-g"},
                   {"-Wconversion", "-g", "-Wno-old-style-cast", "-Wno-sign-conversion"}},
        LearnerRow{"includesAndDefinitionsStay",
                   {"-I", "/a b", "-DX=\"y\"", "-Wold-style-cast"},
                   {"-I", "/a b", "-DX=\"y\"", "-Wno-old-style-cast", "-Wno-sign-conversion"}}),
    [](const auto& p) { return std::string(p.param.name); });

// Unlike learnerOptions, this keeps the cast and sign warnings and adds nothing; only -Werror
// goes, and the order stays.
TEST(CopyOptions, KeepEveryWarningButLeaveOutWarningsAsErrors) {
  EXPECT_EQ(labcheck::copyOptions({"-Werror", "-Wold-style-cast", "-Wsign-conversion", "-g"}),
            (Words{"-Wold-style-cast", "-Wsign-conversion", "-g"}));
}

// A command fragment as one string and the words it must split into; an empty list means no words,
// not one empty word.
struct WordsRow {
  const char* name;
  const char* fragment;
  Words words;
};
void PrintTo(const WordsRow& row, std::ostream* os) { *os << row.name; }
class ShellWords : public ::testing::TestWithParam<WordsRow> {};

TEST_P(ShellWords, SplitAsAShellSplits) {
  EXPECT_EQ(labcheck::shellWords(GetParam().fragment), GetParam().words);
}

// Pieces that touch are one word: 'it''s' gives its. A backslash is an ordinary character in
// single quotes. In double quotes it escapes a quote or another backslash, but before d it stays,
// so "a\"b\\c\d" gives a"b\c\d. Variables, backquotes and stars come through as text, since
// nothing is run or looked up.
INSTANTIATE_TEST_SUITE_P(
    Fragments, ShellWords,
    ::testing::Values(WordsRow{"blanks", "-O3 -DNDEBUG", {"-O3", "-DNDEBUG"}},
                      WordsRow{"empty", "", {}}, WordsRow{"onlyBlanks", "  \t ", {}},
                      WordsRow{"doubleQuoted",
                               R"(-Winvalid-pch -include "/a b/cmake_pch.hxx")",
                               {"-Winvalid-pch", "-include", "/a b/cmake_pch.hxx"}},
                      WordsRow{"singleQuoted", R"('it''s' 'a\b')", {"its", "a\\b"}},
                      WordsRow{"escapedBlank", R"(/a\ b/c)", {"/a b/c"}},
                      WordsRow{"escapeInDoubleQuotes", R"("a\"b\\c\d")", {"a\"b\\c\\d"}},
                      WordsRow{"nothingExpanded", "$HOME `x` *", {"$HOME", "`x`", "*"}}),
    [](const auto& p) { return std::string(p.param.name); });

// A word and the text that must stand for it on a command line, the reverse of the splitting
// above.
struct QuotedRow {
  const char* name;
  const char* word;
  const char* quoted;
};
void PrintTo(const QuotedRow& row, std::ostream* os) { *os << row.name; }
class ShellQuoted : public ::testing::TestWithParam<QuotedRow> {};

TEST_P(ShellQuoted, ReadBackAsTheWord) {
  EXPECT_EQ(labcheck::shellQuoted(GetParam().word), GetParam().quoted);
}

// A word is quoted only if it needs it, which keeps the shown command readable. A single quote
// cannot stand inside single quotes, so it's closes them, adds an escaped quote and opens them
// again. An empty word needs its quotes, or it would vanish from the command.
INSTANTIATE_TEST_SUITE_P(Words, ShellQuoted,
                         ::testing::Values(QuotedRow{"plain", "/usr/bin/c++", "/usr/bin/c++"},
                                           QuotedRow{"option", "-Wl,--wrap=malloc",
                                                     "-Wl,--wrap=malloc"},
                                           QuotedRow{"blank", "/a b/c.o", "'/a b/c.o'"},
                                           QuotedRow{"quote", "it's", "'it'\\''s'"},
                                           QuotedRow{"doubleQuote", "-DX=\"y\"", "'-DX=\"y\"'"},
                                           QuotedRow{"empty", "", "''"}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// A build configured once, before the query was there, is configured again to answer it.
TEST(Answered, ABuildConfiguredBeforeItsQueryIsConfiguredAgain) {
  const fs::path dir =
      fs::temp_directory_path() / ("labcheck-answered-" + std::to_string(getpid()));
  // A folder left by an earlier run with the same pid could already hold a reply, which would
  // spoil the check below that there is none.
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The project is copied so that the sources and the build both lie in the temporary folder and
  // the fixtures stay as they are.
  fs::copy(fs::path(LABCHECK_FIXTURES) / "project", dir / "src", fs::copy_options::recursive);
  // The paths are in single quotes because std::system hands the line to a shell. Only the normal
  // output is dropped, so CMake's errors still show. The generator is named, so the test needs
  // Ninja.
  const std::string configure = "cmake -S '" + (dir / "src").string() + "' -B '" +
                                (dir / "build").string() + "' -G Ninja > /dev/null";
  ASSERT_EQ(std::system(configure.c_str()), 0);
  // This makes the test mean something: no reply is there yet, so the recipe read further on can
  // only come from the configuring that answered() does.
  ASSERT_FALSE(fs::exists(dir / "build/.cmake/api/v1/reply"));
  std::string error;
  // This has to come before recipeOf, which reads the replies and would find none.
  EXPECT_TRUE(labcheck::answered(dir / "build", &error)) << error;
  const std::optional<labcheck::Recipe> r =
      labcheck::recipeOf(dir / "build", "talk", "talk.cpp", &error);
  ASSERT_TRUE(r) << error;
  // The path lies in the copy, not in the recorded folder, so the reply is the fresh one.
  EXPECT_EQ(r->source, dir / "src/talk.cpp");
  fs::remove_all(dir);
}

// The temporary folder exists but has no CMakeCache.txt, so the refusal is about the absent cache
// and not about an absent folder.
TEST(Answered, AFolderThatIsNoBuildIsSaidToBeNone) {
  std::string error;
  EXPECT_FALSE(labcheck::answered(fs::temp_directory_path(), &error));
  EXPECT_NE(error.find("is no CMake build: it has no CMakeCache.txt"), std::string::npos) << error;
}

}  // namespace
