// The builds of a learner's file: the commands that compile and link it as a target, the
// one command the tour shows, the weakened library objects, and what a failed compile says
// is missing (from g++'s and clang's messages, recorded in fixtures/).
#include "build.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check.h"

namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(LABCHECK_FIXTURES) + "/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

labcheck::Recipe talk() {
  labcheck::Recipe r;
  r.compiler = "/usr/bin/c++";
  r.compile = {"-I", "/src/inc lude", "-O3", "-Werror", "-Wold-style-cast"};
  r.linkFlags = {"-O3", "-Wl,--wrap=malloc"};
  r.linkLibraries = {"/b/libhelper.a", "-lm"};
  r.objects = {"/b/routines.o"};
  r.source = "/src/talk.cpp";
  return r;
}

TEST(Build, TheCompileOfAFileWithTheGivenOptionsUnderTheCompilersLimits) {
  const labcheck::Command c =
      labcheck::compileCommand(talk(), {"-O3", "-w"}, "/l/mine.cpp", "/s/mine.o", "/s/log");
  EXPECT_EQ(c.argv, (Words{"/usr/bin/c++", "-O3", "-w", "-c", "/l/mine.cpp", "-o", "/s/mine.o"}));
  EXPECT_EQ(c.output, "/s/log");
  bool memory = false, time = false;
  for (const auto& [resource, value] : c.limits) {
    memory = memory || (resource == RLIMIT_AS && value == labcheck::compilerMemory);
    time = time || (resource == RLIMIT_CPU && value == labcheck::compilerSeconds);
  }
  EXPECT_TRUE(memory && time) << "the compiler's memory and time are limited";
  EXPECT_LT(labcheck::compilerMemory, rlim_t{1} << 30) << "less than a gibibyte";
}

TEST(Build, TheLinkPutsTheObjectsBeforeTheLibraries) {
  const labcheck::Command c = labcheck::linkCommand(talk(), {"/s/mine.o"}, {"/s/weak/routines.o"},
                                                    {"-fsanitize=thread"}, "/s/bin/talk", "/s/log");
  EXPECT_EQ(c.argv,
            (Words{"/usr/bin/c++", "-O3", "-Wl,--wrap=malloc", "-fsanitize=thread", "/s/mine.o",
                   "/s/weak/routines.o", "-o", "/s/bin/talk", "/b/libhelper.a", "-lm"}));
}

TEST(Build, OneCommandForTheTourAsAShellReadsIt) {
  // The copy's own options (less -Werror), the copy, the library objects, the link options
  // the compile did not give already, then the libraries.
  EXPECT_EQ(labcheck::oneCommand(talk(), "talk-changed.cpp", "talk-changed"),
            "/usr/bin/c++ -I '/src/inc lude' -O3 -Wold-style-cast talk-changed.cpp /b/routines.o "
            "-Wl,--wrap=malloc -o talk-changed /b/libhelper.a -lm");
}

TEST(Build, WeakenedObjectsWeakenTheDefinitionsAlone) {
  const labcheck::Command symbols = labcheck::symbolsCommand("/b/channel.o", "/s/names");
  EXPECT_EQ(symbols.argv, (Words{"nm", "--defined-only", "--extern-only", "-P", "/b/channel.o"}));
  EXPECT_EQ(labcheck::definedSymbols(fixture("nm.txt")),
            (Words{"_Z12drainChanneliPKc",
                   "_Z12sendMessagesiSt17basic_string_viewIcSt11char_traitsIcEES2_b",
                   "_Z14pauseRequestediPPc"}));
  // A weak or unique definition, and any undefined name, are left as they are.
  EXPECT_EQ(labcheck::definedSymbols("a T 0 1\nb W 0 1\nc U\nd u 0 1\ne D 0 4\nf w\n"),
            (Words{"a", "b", "e"}));
  const labcheck::Command weaken =
      labcheck::weakenCommand("/b/channel.o", "/s/names", "/s/channel.o", "/s/log");
  EXPECT_EQ(weaken.argv,
            (Words{"objcopy", "--weaken-symbols=/s/names", "/b/channel.o", "/s/channel.o"}));
}

struct MissingRow {
  const char* name;
  std::string messages;
  Words missing;
};
void PrintTo(const MissingRow& row, std::ostream* os) { *os << row.name; }
class MissingNames : public ::testing::TestWithParam<MissingRow> {};

TEST_P(MissingNames, InTheOrderTheyComeEachOnce) {
  const Words found = labcheck::missingNames(GetParam().messages);
  // The recorded messages name more than these (names of the test's own that failed for
  // want of them): the first are those the file lacks.
  ASSERT_GE(found.size(), GetParam().missing.size());
  EXPECT_EQ(Words(found.begin(), found.begin() + static_cast<long>(GetParam().missing.size())),
            GetParam().missing);
}

INSTANTIATE_TEST_SUITE_P(
    Compilers, MissingNames,
    ::testing::Values(
        MissingRow{"gxx", fixture("missing-g++.txt"), {"ThreadInfo", "info", "task2"}},
        MissingRow{"clang", fixture("missing-clang++.txt"), {"ThreadInfo", "task2"}},
        MissingRow{"gxxInTheCLocale",
                   "t.cpp:3:1: error: 'ThreadInfo' does not name a type\n"
                   "t.cpp:9:5: error: 'struct _Work' has no member named 'nbThreads'\n"
                   "t.cpp:9:5: error: 'ThreadInfo' was not declared in this scope\n",
                   {"ThreadInfo", "nbThreads"}},
        MissingRow{
            "clangMember", "t.cpp:9:5: error: no member named 'index' in 'struct _W'\n", {"index"}},
        MissingRow{"aLineOfMegabytes",
                   "t.cpp:1:1: error: " + std::string(3 << 20, 'x') +
                       " has no member named 'y'\n"
                       "t.cpp:3:1: error: 'ThreadInfo' does not name a type\n",
                   {"ThreadInfo"}},
        MissingRow{"otherErrorsNameNothing",
                   "t.cpp:1:1: error: expected ';' after class\nt.cpp:2: warning: 'x' unused\n",
                   {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Build, CxxSourcesByTheirNames) {
  for (const char* name : {"mine.cpp", "a/b.cc", "x.cxx", "y.c++", "z.C"})
    EXPECT_TRUE(labcheck::isCppSource(name)) << name;
  for (const char* name : {"mine.c", "mine", "mine.cpp.txt", "mine.h", ".cpp/x"})
    EXPECT_FALSE(labcheck::isCppSource(name)) << name;
}

}  // namespace
