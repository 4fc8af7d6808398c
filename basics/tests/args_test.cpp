// arglist and argmean list the same argument vector; argmean then prints the mean of the
// elements that read as integers, in single precision.
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::Launch;
using harness::Result;

// The listing of a whole argument vector, argument zero included.
struct ListCase {
  const char* name;
  std::vector<std::string> argv;
  std::string listing;
};

std::vector<std::string> upTo(int last) {
  std::vector<std::string> argv{"./arglist"};
  for (int i = 1; i <= last; i++) argv.push_back(std::string("a").append(std::to_string(i)));
  return argv;
}

class Listing : public harness::ProgramTest,
                public ::testing::WithParamInterface<std::tuple<const char*, ListCase>> {};

TEST_P(Listing, ListsEveryElementWithItsIndex) {
  const auto& [name, c] = GetParam();
  Launch launch = start(name);
  launch.argv = c.argv;
  Result r = harness::run(launch);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited(0)) << r.describe();
  if (std::string(name) == "arglist") {
    EXPECT_EQ(r.out, c.listing);
  } else {
    // The same listing, then the mean line alone.
    ASSERT_EQ(r.out.substr(0, c.listing.size()), c.listing);
    EXPECT_TRUE(std::regex_match(r.out.substr(c.listing.size()), std::regex("avg=[-0-9.a-z]+\n")))
        << ::testing::PrintToString(r.out);
  }
}

INSTANTIATE_TEST_SUITE_P(Basics, Listing, ::testing::Combine(
  ::testing::Values("arglist", "argmean"),
  ::testing::Values(
    ListCase{"programNameOnly", {"./arglist"}, "argv[0]=./arglist\n"},
    ListCase{"emptyArgument", {"./arglist", "a", "12", ""}, "argv[0]=./arglist\nargv[1]=a\nargv[2]=12\nargv[3]=\n"},
    ListCase{"argumentWithBlanks", {"/some path/arglist", " two  words ", "tab\there"},
             "argv[0]=/some path/arglist\nargv[1]= two  words \nargv[2]=tab\there\n"},
    ListCase{"formatSignsAreText", {"x", "%s%n%d"}, "argv[0]=x\nargv[1]=%s%n%d\n"},
    ListCase{"indexesPastNine", upTo(11),
             "argv[0]=./arglist\nargv[1]=a1\nargv[2]=a2\nargv[3]=a3\nargv[4]=a4\nargv[5]=a5\nargv[6]=a6\n"
             "argv[7]=a7\nargv[8]=a8\nargv[9]=a9\nargv[10]=a10\nargv[11]=a11\n"},
    // The nearest this kernel allows to an empty vector: it turns one into {""}.
    ListCase{"emptyArgumentZero", {""}, "argv[0]=\n"})),
  harness::ProgramRowName());

// The mean line for a whole argument vector.
struct MeanCase {
  const char* name;
  std::vector<std::string> argv;
  std::string mean;  // what follows "avg="
};

class Argmean : public harness::ProgramTest, public ::testing::WithParamInterface<MeanCase> {};

TEST_P(Argmean, PrintsTheSinglePrecisionMean) {
  const MeanCase& c = GetParam();
  Launch launch = start("argmean");
  launch.argv = c.argv;
  Result r = harness::run(launch);
  std::string expected;
  for (size_t i = 0; i < c.argv.size(); i++) expected += "argv[" + std::to_string(i) + "]=" + c.argv[i] + "\n";
  expected += "avg=" + c.mean + "\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited(0)) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Basics, Argmean, ::testing::Values(
  MeanCase{"oneAndTwo", {"./argmean", "1", "2"}, "1.500000"},
  // Single precision shows: the double quotient would print 333333.333333.
  MeanCase{"millionAndTwoZeros", {"./argmean", "1000000", "0", "0"}, "333333.343750"},
  MeanCase{"sumRoundedToSinglePrecision", {"./argmean", "100000001"}, "100000000.000000"},
  MeanCase{"leadingDigitsCount", {"./argmean", "12abc", "3.9", "x"}, "7.500000"},
  MeanCase{"negative", {"./argmean", "-3", "4"}, "0.500000"},
  MeanCase{"blanksSignsAndHex", {"./argmean", "  7", "+5", "0x10", "-", "+"}, "4.000000"},
  // The sum is kept wide enough never to wrap.
  MeanCase{"sumPastTheLargestInt", {"./argmean", "2147483647", "1"}, "1073741824.000000"},
  MeanCase{"sumThriceTheLargestInt", {"./argmean", "2147483647", "2147483647", "2147483647"}, "2147483648.000000"},
  MeanCase{"sumBelowTheSmallestInt", {"./argmean", "-2147483648", "-2147483648"}, "-2147483648.000000"},
  // A number beyond int keeps its low 32 bits, as the C library's "%d" gives it.
  MeanCase{"numberBeyondAnInt", {"./argmean", "4294967306", "-4294967306"}, "0.000000"},
  MeanCase{"numberBeyondAnIntAlone", {"./argmean", "4294967306"}, "10.000000"},
  MeanCase{"noArguments", {"./argmean"}, "-nan"},
  MeanCase{"noNumbers", {"./argmean", "abc", "", " ", "-x"}, "-nan"},
  MeanCase{"numericArgumentZero", {"5", "1"}, "3.000000"},
  MeanCase{"numericArgumentZeroAlone", {"-7"}, "-7.000000"},
  MeanCase{"emptyArgumentZero", {""}, "-nan"}),
  harness::RowName());

}  // namespace
