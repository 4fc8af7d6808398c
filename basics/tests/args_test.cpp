// arglist and argmean list the same argument vector; argmean then prints the mean of the
// elements that read as integers, in single precision. Both say so when the listing is lost.
#include <algorithm>
#include <cerrno>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "harness.h"

namespace {

using harness::Case;
using harness::Launch;
using harness::Output;
using harness::Result;
using ::testing::AllOf;
using ::testing::MatchesRegex;
using ::testing::ResultOf;
using ::testing::StartsWith;

// The listing of a whole argument vector, argument zero included.
struct ListRow {
  const char* name = "";
  std::vector<std::string> argv{};
  std::string listing{};
};
void PrintTo(const ListRow& row, std::ostream* os) { *os << row.name; }

std::vector<std::string> upTo(int last) {
  std::vector<std::string> argv{"./arglist"};
  for (int i = 1; i <= last; i++) argv.push_back(std::string("a").append(std::to_string(i)));
  return argv;
}

// argmean's output: the same listing, then the mean line alone.
harness::Text listingThenMean(const std::string& listing) {
  const size_t listed = listing.size();
  auto tail = [listed](const std::string& s) { return s.substr(std::min(listed, s.size())); };
  return AllOf(StartsWith(listing),
               ResultOf("tail after the listing", tail, MatchesRegex("avg=[-0-9.a-z]+\n")));
}

class Listing : public harness::Table<std::tuple<std::string, ListRow>> {};

TEST_P(Listing, ListsEveryElementWithItsIndex) {
  const auto& [name, c] = GetParam();
  Launch launch = this->launch(name);
  launch.argv = c.argv;
  Result r = harness::run(launch);
  const harness::Text out =
      name == "arglist" ? harness::Text(c.listing) : listingThenMean(c.listing);
  harness::expectOutcome(r, out, "", 0);
}

const std::vector<ListRow> listings = {
    {.name = "programNameOnly", .argv = {"./arglist"}, .listing = "argv[0]=./arglist\n"},
    {.name = "emptyArgument",
     .argv = {"./arglist", "a", "12", ""},
     .listing = "argv[0]=./arglist\nargv[1]=a\nargv[2]=12\nargv[3]=\n"},
    {.name = "argumentWithBlanks",
     .argv = {"/some path/arglist", " two  words ", "tab\there"},
     .listing = "argv[0]=/some path/arglist\nargv[1]= two  words \nargv[2]=tab\there\n"},
    {.name = "formatSignsAreText",
     .argv = {"x", "%s%n%d"},
     .listing = "argv[0]=x\nargv[1]=%s%n%d\n"},
    {.name = "indexesPastNine",
     .argv = upTo(11),
     .listing = "argv[0]=./arglist\nargv[1]=a1\nargv[2]=a2\nargv[3]=a3\nargv[4]=a4\n"
                "argv[5]=a5\nargv[6]=a6\nargv[7]=a7\nargv[8]=a8\nargv[9]=a9\n"
                "argv[10]=a10\nargv[11]=a11\n"},
    {.name = "emptyArgumentZero", .argv = {""}, .listing = "argv[0]=\n"},
    // Started with an empty vector: since Linux 5.18 the kernel turns it into {""}.
    {.name = "emptyVector", .argv = {}, .listing = "argv[0]=\n"},
};

INSTANTIATE_TEST_SUITE_P(Basics, Listing,
                         ::testing::Combine(harness::programs("arglist", "argmean"),
                                            ::testing::ValuesIn(listings)),
                         harness::ProgramRowName());

// Standard output that cannot be written: the listing is lost, and that is reported.
class LostListing : public harness::Table<std::tuple<std::string, Case>> {};

TEST_P(LostListing, IsReportedWithStatusOne) {
  const auto& [name, c] = GetParam();
  Result r = run(name, c.args, c.when);
  harness::expectOutcome(r, c.out, c.err, c.status);
}

const std::vector<Case> lostListings = {
    {.name = "fullDevice",
     .args = {"1", "two words"},
     .when = {.output = Output::DevFull},
     .err = harness::perrorLine("write error", ENOSPC),
     .status = 1},
    {.name = "outputClosed",
     .args = {"1", "two words"},
     .when = {.output = Output::Closed},
     .err = harness::perrorLine("write error", EBADF),
     .status = 1},
};

INSTANTIATE_TEST_SUITE_P(Basics, LostListing,
                         ::testing::Combine(harness::programs("arglist", "argmean"),
                                            ::testing::ValuesIn(lostListings)),
                         harness::ProgramRowName());

// The mean line for a whole argument vector.
struct MeanRow {
  const char* name = "";
  std::vector<std::string> argv{};
  std::string mean{};  // what follows "avg="
};
void PrintTo(const MeanRow& row, std::ostream* os) { *os << row.name; }

class Argmean : public harness::Table<MeanRow> {};

TEST_P(Argmean, PrintsTheSinglePrecisionMean) {
  const MeanRow& c = GetParam();
  Launch launch = this->launch("argmean");
  launch.argv = c.argv;
  Result r = harness::run(launch);
  std::string expected;
  for (size_t i = 0; i < c.argv.size(); i++)
    expected += "argv[" + std::to_string(i) + "]=" + c.argv[i] + "\n";
  expected += "avg=" + c.mean + "\n";
  harness::expectOutcome(r, expected, "", 0);
}

const std::vector<MeanRow> means = {
    {.name = "oneAndTwo", .argv = {"./argmean", "1", "2"}, .mean = "1.500000"},
    // Single precision shows: the double quotient would print 333333.333333.
    {.name = "millionAndTwoZeros",
     .argv = {"./argmean", "1000000", "0", "0"},
     .mean = "333333.343750"},
    {.name = "sumRoundedToSinglePrecision",
     .argv = {"./argmean", "100000001"},
     .mean = "100000000.000000"},
    {.name = "leadingDigitsCount", .argv = {"./argmean", "12abc", "3.9", "x"}, .mean = "7.500000"},
    {.name = "negative", .argv = {"./argmean", "-3", "4"}, .mean = "0.500000"},
    {.name = "blanksSignsAndHex",
     .argv = {"./argmean", "  7", "+5", "0x10", "-", "+"},
     .mean = "4.000000"},
    // The sum is kept wide enough never to wrap.
    {.name = "sumPastTheLargestInt",
     .argv = {"./argmean", "2147483647", "1"},
     .mean = "1073741824.000000"},
    {.name = "sumThriceTheLargestInt",
     .argv = {"./argmean", "2147483647", "2147483647", "2147483647"},
     .mean = "2147483648.000000"},
    {.name = "sumBelowTheSmallestInt",
     .argv = {"./argmean", "-2147483648", "-2147483648"},
     .mean = "-2147483648.000000"},
    // A number beyond int keeps its low 32 bits, as the C library's "%d" gives it.
    {.name = "numberBeyondAnInt",
     .argv = {"./argmean", "4294967306", "-4294967306"},
     .mean = "0.000000"},
    {.name = "numberBeyondAnIntAlone", .argv = {"./argmean", "4294967306"}, .mean = "10.000000"},
    {.name = "noArguments", .argv = {"./argmean"}, .mean = "-nan"},
    {.name = "noNumbers", .argv = {"./argmean", "abc", "", " ", "-x"}, .mean = "-nan"},
    {.name = "numericArgumentZero", .argv = {"5", "1"}, .mean = "3.000000"},
    {.name = "numericArgumentZeroAlone", .argv = {"-7"}, .mean = "-7.000000"},
    {.name = "emptyArgumentZero", .argv = {""}, .mean = "-nan"},
};

INSTANTIATE_TEST_SUITE_P(Basics, Argmean, ::testing::ValuesIn(means), harness::RowName());

}  // namespace
