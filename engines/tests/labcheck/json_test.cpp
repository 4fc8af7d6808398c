// The JSON reader of lab-check, on small documents: each kind of value, the escapes a
// string may hold, and the documents it must refuse.
#include "json.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using labcheck::json::parse;
using labcheck::json::Value;

// The keys are b, a, c on purpose: a reader that kept its members in a sorted map would give a, b,
// c and fail. The elements of keys are in the order written, and lookup is by name.
TEST(Json, ObjectsKeepTheirMembersInOrder) {
  const auto v = parse(R"({"b": 1, "a": [true, false, null], "c": {"d": "e"}})");
  // A document that does not parse gives a result that tests false, so the test must stop here
  // before it is dereferenced.
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->isObject());
  EXPECT_EQ(v->keys, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ((*v)["b"].number, 1);
  ASSERT_TRUE((*v)["a"].isArray());
  ASSERT_EQ((*v)["a"].items.size(), 3u);
  EXPECT_TRUE((*v)["a"].items[0].boolean);
  EXPECT_FALSE((*v)["a"].items[1].boolean);
  EXPECT_TRUE((*v)["a"].items[2].isNull());
  EXPECT_EQ((*v)["c"]["d"].str(), "e");
}

// Looking up a member never has to be guarded. Here "a" holds a string, and asking it for "deeper"
// still gives null, so a chain of lookups ends in null at the first absent step. The argument of
// str() is what a null value reads as.
TEST(Json, AMissingMemberIsNull) {
  const auto v = parse(R"({"a": "x"})");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)["b"].isNull());
  EXPECT_TRUE((*v)["a"]["deeper"].isNull());
  EXPECT_EQ((*v)["b"].str("none"), "none");
}

struct StringRow {
  const char* name;
  const char* json;
  std::string text;
};
// GoogleTest finds this by the row's type and prints the row's name in a failure, in place of the
// bytes of the struct.
void PrintTo(const StringRow& row, std::ostream* os) { *os << row.name; }
class JsonStrings : public ::testing::TestWithParam<StringRow> {};

TEST_P(JsonStrings, ReadAsTheirCharacters) {
  const auto v = parse(GetParam().json);
  ASSERT_TRUE(v) << GetParam().json;
  EXPECT_EQ(v->str(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, JsonStrings,
    ::testing::Values(StringRow{"plain", R"("/usr/bin/c++")", "/usr/bin/c++"},
                      StringRow{"quotedDefine", R"("GREETING=\"hello world\"")",
                                "GREETING=\"hello world\""},
                      StringRow{"controls", R"("a\nb\tc\\d\/e")", "a\nb\tc\\d/e"},
                      StringRow{"twoBytes", R"("\u00e9")", "\xC3\xA9"},
                      StringRow{"threeBytes", R"("\u2018")", "\xE2\x80\x98"},
                      StringRow{"utf16Pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
                      StringRow{"utf8AsItStands", "\"\xC3\xA9\"", "\xC3\xA9"}),
    [](const auto& p) { return std::string(p.param.name); });

struct NumberRow {
  const char* name;
  const char* json;
  double value;
};
void PrintTo(const NumberRow& row, std::ostream* os) { *os << row.name; }
class JsonNumbers : public ::testing::TestWithParam<NumberRow> {};

// The values are compared exactly, which holds because each row's number, 0.25 and -1500 among
// them, has an exact double. A new row such as 0.1 relies on the reader rounding as the compiler
// does.
TEST_P(JsonNumbers, ReadAsTheirValue) {
  const auto v = parse(GetParam().json);
  ASSERT_TRUE(v) << GetParam().json;
  EXPECT_EQ(v->type, Value::Type::Number);
  EXPECT_EQ(v->number, GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Forms, JsonNumbers,
                         ::testing::Values(NumberRow{"zero", "0", 0}, NumberRow{"index", "12", 12},
                                           NumberRow{"negative", "-3", -3},
                                           NumberRow{"fraction", "0.25", 0.25},
                                           NumberRow{"exponent", "-1.5e3", -1500},
                                           NumberRow{"blanksAround", " \n\t7\r\n", 7}),
                         [](const auto& p) { return std::string(p.param.name); });

struct BadRow {
  const char* name;
  // A std::string because the deep document is built by repetition; the other rows are plain
  // literals.
  std::string json;
  const char* why;
};
void PrintTo(const BadRow& row, std::ostream* os) { *os << row.name; }
class JsonRefused : public ::testing::TestWithParam<BadRow> {};

// The error text is looked for as a part of the message, so a message may also say where the fault
// is. The pointer may be left out, as the tests above do.
TEST_P(JsonRefused, WithWhatIsWrong) {
  std::string error;
  EXPECT_FALSE(parse(GetParam().json, &error));
  EXPECT_NE(error.find(GetParam().why), std::string::npos) << error;
}

// In "0x10" the 0 is a whole number by itself, and x10 is then text after it. The control
// character is a real newline, since that row is no raw string. The 300 brackets are balanced, so
// depth is the only thing wrong with them.
INSTANTIATE_TEST_SUITE_P(
    Documents, JsonRefused,
    ::testing::Values(BadRow{"empty", "", "ends where a value should be"},
                      BadRow{"textAfter", "{} {}", "text after the value"},
                      BadRow{"unclosedString", R"({"a": "b)", "not closed"},
                      BadRow{"unclosedObject", R"({"a": 1)", "',' or '}' expected"},
                      BadRow{"unclosedArray", "[1, 2", "',' or ']' expected"},
                      BadRow{"keyNotAString", "{a: 1}", "key must be a string"},
                      BadRow{"noColon", R"({"a" 1})", "':' expected"},
                      BadRow{"unknownEscape", R"("\q")", "unknown escape"},
                      BadRow{"loneHalf", R"("\ud83d")", "half of a UTF-16 pair"},
                      BadRow{"controlInString", "\"a\nb\"", "control character"},
                      BadRow{"leadingZeroDigits", "0x10", "text after the value"},
                      BadRow{"bareWord", "nil", "not a JSON value"},
                      BadRow{"tooDeep", std::string(300, '[') + std::string(300, ']'),
                             "nested too deep"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
