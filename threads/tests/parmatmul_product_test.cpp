// parmatmul's product as the program's own main computes it: a build of the program whose
// allocations pass through a check of its three matrices (product_check.cpp) runs small
// products, and says nothing on standard error when every cell is the product of the
// factors. The program prints no product: this is where what main hands the workers is
// judged (every cell computed once, each by the right walk).
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// The build with the check: beside the programs the lab judges (HARNESS_BIN), or the
// project's own.
std::string productProgram() {
  const char* bin = std::getenv("HARNESS_BIN");
  if (bin != nullptr && *bin != '\0') return std::string(bin) + "/parmatmul-product";
  return PARMATMUL_PRODUCT;
}

struct ProductRow {
  const char* name = "";
  std::vector<std::string> args{};
};
void PrintTo(const ProductRow& row, std::ostream* os) { *os << row.name; }

class ParmatmulProduct : public harness::Table<ProductRow> {};

TEST_P(ParmatmulProduct, EveryCellIsTheProductOfTheFactors) {
  const ProductRow& c = GetParam();
  harness::Launch started = launch("parmatmul", c.args);
  started.path = productProgram();
  started.timeout = std::chrono::seconds(30);
  const harness::Text duration = ::testing::MatchesRegex("duration: [-+0-9.e]+ s\n");
  EXPECT_TRUE(harness::outcomeIs(harness::run(started), duration, "", 0));
}

const std::vector<ProductRow> products = {
    {.name = "oneCell", .args = {"1", "1"}},
    {.name = "oneWorkerDoesAll", .args = {"6", "1"}},
    {.name = "threeWorkers", .args = {"7", "3"}},
    {.name = "fourWorkersCellsNotAMultiple", .args = {"11", "4"}},
    {.name = "workersEqualToARow", .args = {"6", "6"}},
    {.name = "moreWorkersThanCells", .args = {"2", "10"}},
};

INSTANTIATE_TEST_SUITE_P(Threads, ParmatmulProduct, ::testing::ValuesIn(products),
                         harness::RowName());

}  // namespace
