// greeter prints its 13 bytes whatever its arguments, and says so when they are lost.
#include <cerrno>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::Launch;
using harness::Output;
using harness::Result;

struct GreetCase {
  const char* name;
  std::vector<std::string> args;
  Output output;
  std::string out, err;
  int status;
};

class Greeter : public harness::ProgramTest, public ::testing::WithParamInterface<GreetCase> {};

TEST_P(Greeter, PrintsItsLine) {
  const GreetCase& c = GetParam();
  Launch launch = start("greeter", c.args);
  launch.output = c.output;
  Result r = harness::run(launch);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_TRUE(r.exited(c.status)) << r.describe();
}

const std::string greeting = "hello world \n";

INSTANTIATE_TEST_SUITE_P(Basics, Greeter, ::testing::Values(
  GreetCase{"noArguments", {}, Output::Pipe, greeting, "", 0},
  GreetCase{"argumentsIgnored", {"one", "", "two words", "--help"}, Output::Pipe, greeting, "", 0},
  GreetCase{"intoFile", {}, Output::File, greeting, "", 0},
  GreetCase{"onTerminal", {}, Output::Terminal, greeting, "", 0},
  GreetCase{"fullDevice", {}, Output::DevFull, "", harness::perrorLine("write error", ENOSPC), 1},
  GreetCase{"outputClosed", {}, Output::Closed, "", harness::perrorLine("write error", EBADF), 1}),
  harness::RowName());

}  // namespace
