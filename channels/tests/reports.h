// The reports the channel programs print, "parent received [TEXT]\n" and
// "child received [TEXT]\n": written out for an expected output, and read back from a
// run's output where timing decides how the texts were cut into chunks.
#pragma once

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace reports {

struct Report {
  std::string side;  // "parent" or "child"
  std::string text;  // what stood between the brackets
};

// The report that `side` prints for a chunk holding `text`.
inline std::string line(std::string_view side, std::string_view text) {
  return std::string(side) + " received [" + std::string(text) + "]\n";
}

// Splits the output into reports; fails the test if anything else is in it.
inline std::vector<Report> parse(const std::string& out) {
  static const std::regex one(R"((parent|child) received \[([^\]]*)\]\n)");
  std::vector<Report> found;
  size_t consumed = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), one), end; it != end; ++it) {
    EXPECT_EQ(static_cast<size_t>(it->position()), consumed)
        << "stray output in " << ::testing::PrintToString(out);
    found.push_back({(*it)[1], (*it)[2]});
    consumed = static_cast<size_t>(it->position() + it->length());
  }
  EXPECT_EQ(consumed, out.size()) << "stray output in " << ::testing::PrintToString(out);
  return found;
}

// The texts of one side's reports, in order.
inline std::vector<std::string> texts(const std::vector<Report>& all, std::string_view side) {
  std::vector<std::string> found;
  for (const Report& r : all)
    if (r.side == side) found.push_back(r.text);
  return found;
}

// The texts of one side's reports joined: everything that side received.
inline std::string joined(const std::vector<Report>& all, std::string_view side) {
  std::string text;
  for (const std::string& t : texts(all, side)) text += t;
  return text;
}

}  // namespace reports
