// lineecho's pieces: the documented cases, a model of fgets's chunking checked over many
// generated inputs, typing on a terminal, and standard input that cannot be read.
#include <cerrno>
#include <chrono>
#include <random>
#include <string>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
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

class Lineecho : public harness::ProgramTest {
 protected:
  Result echo(const std::string& input) const {
    Launch launch = start("lineecho");
    launch.stdinBytes = input;
    return harness::run(launch);
  }
};

struct EchoCase {
  const char* name;
  std::string input, out;
};

class LineechoPieces : public Lineecho, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(LineechoPieces, EchoesEachPiece) {
  const EchoCase& c = GetParam();
  Result r = echo(c.input);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited(0)) << r.describe();
  EXPECT_EQ(modelEcho(c.input), c.out) << "the model disagrees with a documented case";
}

const std::string nine = "123456789";

INSTANTIATE_TEST_SUITE_P(Basics, LineechoPieces, ::testing::Values(
  EchoCase{"emptyInput", "", "exit \n"},
  EchoCase{"shortLine", "abc\n", "you wrote : abc\n\nexit \n"},
  EchoCase{"eightCharacters", "12345678\n", "you wrote : 12345678\n\nexit \n"},
  EchoCase{"emptyLine", "\n", "you wrote : \n\nexit \n"},
  EchoCase{"nineCharacters", nine + "\n", "you wrote : 123456789\nyou wrote : \n\nexit \n"},
  EchoCase{"twentyCharacters", "abcdefghijklmnopqrst\n",
           "you wrote : abcdefghi\nyou wrote : jklmnopqr\nyou wrote : st\n\nexit \n"},
  EchoCase{"twentySevenCharacters", nine + nine + nine + "\n",
           "you wrote : 123456789\nyou wrote : 123456789\nyou wrote : 123456789\nyou wrote : \n\nexit \n"},
  EchoCase{"lastLineWithoutNewline", "ab\ncd", "you wrote : ab\n\nyou wrote : cd\nexit \n"},
  EchoCase{"longLastLineWithoutNewline", "abcdefghijk", "you wrote : abcdefghi\nyou wrote : jk\nexit \n"},
  // The piece ab\0cd\n is shown up to the zero byte; reading goes on after the piece.
  EchoCase{"zeroByteInPiece", "ab\0cd\nnext\n"s, "you wrote : ab\nyou wrote : next\n\nexit \n"},
  EchoCase{"zeroByteFirst", "\0abcdefghij\n"s, "you wrote : \nyou wrote : ij\n\nexit \n"},
  EchoCase{"percentSignsAreText", "%s%d%n\n", "you wrote : %s%d%n\n\nexit \n"}),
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

TEST_F(Lineecho, ChunkingMatchesTheModelOverGeneratedInputs) {
  std::mt19937 random(20261222);
  std::string all;
  for (int round = 0; round < 150; round++) {
    const std::string input = generatedInput(random);
    Result r = echo(input);
    ASSERT_EQ(r.out, modelEcho(input)) << "input " << ::testing::PrintToString(input);
    ASSERT_TRUE(r.exited(0)) << r.describe();
    all += input + "\n";
  }
  // All of them in one input, far past the stream's buffer.
  while (all.size() < 200000) all += all;
  Result r = echo(all);
  EXPECT_EQ(r.out, modelEcho(all));
  EXPECT_TRUE(r.exited(0)) << r.describe();
}

// On a terminal each line comes back as soon as it is entered.
TEST_F(Lineecho, EchoesTypedLinesUntilTheEndOfFileKey) {
  Launch launch = start("lineecho");
  launch.input = Input::Terminal;
  launch.output = Output::Terminal;
  launch.during = [](harness::Session& s) {
    s.send("abc\n");
    ASSERT_TRUE(s.waitForOutput("you wrote : abc\n\n", 5s));
    s.send("a line longer than nine\n");
    ASSERT_TRUE(s.waitForOutput("you wrote :  nine\n\n", 5s));
    s.send("\x04");
  };
  Result r = harness::run(launch);
  EXPECT_EQ(r.out, "you wrote : abc\n\n"
                   "you wrote : a line lo\nyou wrote : nger than\nyou wrote :  nine\n\n"
                   "exit \n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited(0)) << r.describe();
}

// Standard input that cannot be read ends the loop like the end of input, but is then
// reported; output that cannot be written is reported too.
struct BrokenCase {
  const char* name;
  Input input;
  Output output;
  std::string out, err;
};

class LineechoBroken : public Lineecho, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(LineechoBroken, ReportsWithStatusOne) {
  const BrokenCase& c = GetParam();
  Launch launch = start("lineecho");
  launch.input = c.input;
  launch.stdinBytes = "abc\n";
  launch.output = c.output;
  Result r = harness::run(launch);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_TRUE(r.exited(1)) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Basics, LineechoBroken, ::testing::Values(
  BrokenCase{"inputClosed", Input::Closed, Output::Pipe, "exit \n", harness::perrorLine("read error", EBADF)},
  BrokenCase{"inputDirectory", Input::Directory, Output::Pipe, "exit \n", harness::perrorLine("read error", EISDIR)},
  BrokenCase{"outputOnFullDevice", Input::Bytes, Output::DevFull, "", harness::perrorLine("write error", ENOSPC)},
  BrokenCase{"outputClosed", Input::Bytes, Output::Closed, "", harness::perrorLine("write error", EBADF)}),
  harness::RowName());

}  // namespace
