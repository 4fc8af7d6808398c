// lineecho's pieces: the documented cases, a model of fgets's chunking checked over many
// generated inputs, typing on a terminal, standard input that cannot be read, and output
// that cannot be written while the input never ends.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using harness::Case;
using harness::Input;
using harness::Launch;
using harness::Output;
using harness::Result;

// What lineecho must print for `input`: fgets takes up to 9 bytes, stopping after a
// newline, and each piece is printed up to its first zero byte.
std::string modelEcho(const std::string& input) {
  std::string out;
  size_t at = 0;
  while (at < input.size()) {
    size_t end = at;
    while (end < input.size() && end - at < 9) {
      if (input[end++] == '\n') break;
    }
    const std::string piece = input.substr(at, end - at);
    out += "you wrote : " + piece.substr(0, piece.find('\0')) + "\n";
    at = end;
  }
  return out + "exit \n";
}

const std::string nine = "123456789";

// The documented cases: an input and exactly what comes back.
const std::vector<Case> pieces = {
    {.name = "emptyInput", .out = "exit \n"},
    {.name = "shortLine", .when = {.stdinBytes = "abc\n"}, .out = "you wrote : abc\n\nexit \n"},
    {.name = "eightCharacters",
     .when = {.stdinBytes = "12345678\n"},
     .out = "you wrote : 12345678\n\nexit \n"},
    {.name = "emptyLine", .when = {.stdinBytes = "\n"}, .out = "you wrote : \n\nexit \n"},
    {.name = "nineCharacters",
     .when = {.stdinBytes = nine + "\n"},
     .out = "you wrote : 123456789\nyou wrote : \n\nexit \n"},
    {.name = "twentyCharacters",
     .when = {.stdinBytes = "abcdefghijklmnopqrst\n"},
     .out = "you wrote : abcdefghi\nyou wrote : jklmnopqr\nyou wrote : st\n\nexit \n"},
    {.name = "twentySevenCharacters",
     .when = {.stdinBytes = nine + nine + nine + "\n"},
     .out = "you wrote : 123456789\nyou wrote : 123456789\nyou wrote : 123456789\n"
            "you wrote : \n\nexit \n"},
    {.name = "lastLineWithoutNewline",
     .when = {.stdinBytes = "ab\ncd"},
     .out = "you wrote : ab\n\nyou wrote : cd\nexit \n"},
    {.name = "longLastLineWithoutNewline",
     .when = {.stdinBytes = "abcdefghijk"},
     .out = "you wrote : abcdefghi\nyou wrote : jk\nexit \n"},
    // The piece ab\0cd\n is shown up to the zero byte; reading goes on after the piece.
    {.name = "zeroByteInPiece",
     .when = {.stdinBytes = "ab\0cd\nnext\n"s},
     .out = "you wrote : ab\nyou wrote : next\n\nexit \n"},
    {.name = "zeroByteFirst",
     .when = {.stdinBytes = "\0abcdefghij\n"s},
     .out = "you wrote : \nyou wrote : ij\n\nexit \n"},
    {.name = "percentSignsAreText",
     .when = {.stdinBytes = "%s%d%n\n"},
     .out = "you wrote : %s%d%n\n\nexit \n"},
};

class LineechoPieces : public harness::Table<Case> {};

TEST_P(LineechoPieces, EchoesEachPiece) {
  const Case& c = GetParam();
  Result r = run("lineecho", c.args, c.when);
  harness::expectOutcome(r, c.out, c.err, c.status);
}

INSTANTIATE_TEST_SUITE_P(Basics, LineechoPieces, ::testing::ValuesIn(pieces), harness::RowName());

// A check of this file's model, not of the program: the model gives each documented
// output, so that the comparison over generated inputs below rests on it.
class LineechoModelSelfCheck : public ::testing::TestWithParam<Case> {};

TEST_P(LineechoModelSelfCheck, GivesTheDocumentedOutput) {
  const Case& c = GetParam();
  EXPECT_THAT(modelEcho(c.when.stdinBytes), c.out);
}

INSTANTIATE_TEST_SUITE_P(Basics, LineechoModelSelfCheck, ::testing::ValuesIn(pieces),
                         harness::RowName());

// Generated inputs: lines of every length around the piece size, of blanks, letters and
// now and then a zero byte, the last one with or without its newline.
std::string generatedInput(std::mt19937& random) {
  std::uniform_int_distribution<int> lines(0, 6), length(0, 30), kind(0, 40);
  static constexpr std::string_view letters = "abc xyz\t.";
  std::string input;
  const int count = lines(random);
  for (int l = 0; l < count; l++) {
    const int n = length(random);
    for (int i = 0; i < n; i++) {
      const int k = kind(random);
      input += k == 0 ? '\0' : letters[static_cast<size_t>(k) % letters.size()];
    }
    if (l + 1 < count || kind(random) % 2 == 0) input += '\n';
  }
  return input;
}

using Lineecho = harness::ProgramTest;

TEST_F(Lineecho, ChunkingMatchesTheModelOverGeneratedInputs) {
  std::mt19937 random(20261222);
  std::string all;
  for (int round = 0; round < 150; round++) {
    const std::string input = generatedInput(random);
    Result r = run("lineecho", {}, {.stdinBytes = input});
    ASSERT_TRUE(harness::outcomeIs(r, modelEcho(input), "", 0))
        << "input " << ::testing::PrintToString(input);
    all += input + "\n";
  }
  // All of them in one input, far past the stream's buffer.
  while (all.size() < 200000) all += all;
  Result r = run("lineecho", {}, {.stdinBytes = all});
  harness::expectOutcome(r, modelEcho(all), "", 0);
}

// On a terminal each line comes back as soon as it is entered.
TEST_F(Lineecho, EchoesTypedLinesUntilTheEndOfFileKey) {
  Launch launch =
      this->launch("lineecho", {}, {.input = Input::Terminal, .output = Output::Terminal});
  launch.during = [](harness::Session& s) {
    s.send("abc\n");
    ASSERT_TRUE(s.waitForOutput("you wrote : abc\n\n", 5s));
    s.send("a line longer than nine\n");
    ASSERT_TRUE(s.waitForOutput("you wrote :  nine\n\n", 5s));
    s.send("\x04");
  };
  Result r = harness::run(launch);
  EXPECT_TRUE(
      harness::outcomeIs(r,
                         "you wrote : abc\n\n"
                         "you wrote : a line lo\nyou wrote : nger than\nyou wrote :  nine\n\n"
                         "exit \n",
                         "", 0));
}

// Input that never ends: the harness writes it until the program stops reading. A program
// that reads on after its output has failed does not stop, and fails its row at this limit.
constexpr auto endlessInputLimit = 3s;

// Standard input that cannot be read ends the loop like the end of input, but is then
// reported; output that cannot be written is reported too, and once a write has failed the
// program reads no more.
class LineechoBroken : public harness::Table<Case> {};

TEST_P(LineechoBroken, ReportsWithStatusOne) {
  const Case& c = GetParam();
  Launch launch = this->launch("lineecho", c.args, c.when);
  launch.timeout = endlessInputLimit;
  Result r = harness::run(launch);
  harness::expectOutcome(r, c.out, c.err, c.status);
}

const std::vector<Case> brokenStreams = {
    {.name = "inputClosed",
     .when = {.input = Input::Closed, .stdinBytes = "abc\n"},
     .out = "exit \n",
     .err = harness::perrorLine("read error", EBADF),
     .status = 1},
    {.name = "inputDirectory",
     .when = {.input = Input::Directory, .stdinBytes = "abc\n"},
     .out = "exit \n",
     .err = harness::perrorLine("read error", EISDIR),
     .status = 1},
    {.name = "outputOnFullDevice",
     .when = {.stdinBytes = "abc\n", .output = Output::DevFull},
     .err = harness::perrorLine("write error", ENOSPC),
     .status = 1},
    {.name = "outputClosed",
     .when = {.stdinBytes = "abc\n", .output = Output::Closed},
     .err = harness::perrorLine("write error", EBADF),
     .status = 1},
    {.name = "endlessInputIntoFullDevice",
     .when = {.input = Input::Repeated, .stdinBytes = "y\n", .output = Output::DevFull},
     .err = harness::perrorLine("write error", ENOSPC),
     .status = 1},
    {.name = "endlessInputWithOutputClosed",
     .when = {.input = Input::Repeated, .stdinBytes = "y\n", .output = Output::Closed},
     .err = harness::perrorLine("write error", EBADF),
     .status = 1},
    {.name = "endlessInputIntoBrokenPipeWithSigpipeIgnored",
     .when = {.input = Input::Repeated,
              .stdinBytes = "y\n",
              .output = Output::BrokenPipe,
              .ignoreSigpipe = true},
     .err = harness::perrorLine("write error", EPIPE),
     .status = 1},
};

INSTANTIATE_TEST_SUITE_P(Basics, LineechoBroken, ::testing::ValuesIn(brokenStreams),
                         harness::RowName());

// Where SIGPIPE keeps its default action, the first write into a pipe without a reader
// ends the program.
TEST_F(Lineecho, EndlessInputIntoBrokenPipeEndsBySigpipe) {
  Launch launch =
      this->launch("lineecho", {},
                   {.input = Input::Repeated, .stdinBytes = "y\n", .output = Output::BrokenPipe});
  launch.timeout = endlessInputLimit;
  Result r = harness::run(launch);
  EXPECT_TRUE(r.signalled(SIGPIPE));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

}  // namespace
