// greeter prints its 13 bytes whatever its arguments, and says so when they are lost.
#include <cerrno>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::Case;
using harness::Output;
using harness::Result;

// One body serves success and failure alike, because each row carries its own expected output,
// error text and status.
class Greeter : public harness::Table<Case> {};

TEST_P(Greeter, PrintsItsLine) {
  const Case& c = GetParam();
  Result r = run("greeter", c.args, c.when);
  harness::expectOutcome(r, c.out, c.err, c.status);
}

// Defined ahead of the table, whose rows copy it during initialization, which runs in order of
// definition within a file.
const std::string greeting = "hello world \n";

// The last two rows expect no output: printf only buffers the line, so the failure surfaces at the
// final flush, as ENOSPC or EBADF.
const std::vector<Case> greetings = {
    {.name = "noArguments", .out = greeting},
    {.name = "argumentsIgnored", .args = {"one", "", "two words", "--help"}, .out = greeting},
    {.name = "intoFile", .when = {.output = Output::File}, .out = greeting},
    {.name = "onTerminal", .when = {.output = Output::Terminal}, .out = greeting},
    {.name = "fullDevice",
     .when = {.output = Output::DevFull},
     .err = harness::perrorLine("write error", ENOSPC),
     .status = 1},
    {.name = "outputClosed",
     .when = {.output = Output::Closed},
     .err = harness::perrorLine("write error", EBADF),
     .status = 1},
};

INSTANTIATE_TEST_SUITE_P(Basics, Greeter, ::testing::ValuesIn(greetings), harness::RowName());

}  // namespace
