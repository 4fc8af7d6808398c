// The lab's answer matcher: each row gives a form, as an exercise's table names it, the
// right answer, what a learner typed, and the verdict. The rows run against the rules
// themselves (answer::judge) and, for the command line, against the built lab-answer.
#include <ostream>
#include <string>
#include <vector>

#include "answer.h"
#include "harness.h"

namespace {

using answer::Verdict;
using Words = std::vector<std::string>;

struct Row {
  const char* name;
  Words form;
  const char* right;
  const char* given;
  Verdict verdict;
};
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name << ": \"" << row.given << "\" against \"" << row.right << "\"";
}

const Words number = {"number"};
const Words bytes = {"number", "unit=bytes", "unit=byte"};
const Words descriptor = {"number", "or=none"};
const Words yesNo = {"yes-no"};
const Words whose = {"word", "main", "worker=worker's,the worker,the worker's,thread"};
const Words state = {"word", "Z=zombie", "S=sleeping", "R=running", "T=stopped"};
const Words order = {"order", "4", "parent", "child"};
const Words text = {"text"};

const std::vector<Row> rows = {
    // Numbers: by their value, exactly.
    {"numberItself", number, "7", "7", Verdict::Right},
    {"numberAnother", number, "7", "8", Verdict::Wrong},
    {"numberIsNotAHalfMore", number, "7.5", "7", Verdict::Wrong},
    {"numberIsNotAHalfLess", number, "7", "7.5", Verdict::Wrong},
    {"numberTrailingZeros", number, "7.500000", "7.5", Verdict::Right},
    {"numberLeadingZeros", number, "7", "007", Verdict::Right},
    {"numberPlainPoint", number, "7", "7.0", Verdict::Right},
    {"numberZeroIsZero", number, "0", "-0", Verdict::Right},
    {"numberSignCounts", number, "-3", "3", Verdict::Wrong},
    {"numberNegative", number, "-3", "-3", Verdict::Right},
    {"numberNoLeadingDigit", number, "0.5", ".5", Verdict::Right},
    {"numberDigitsInsideTenfold", number, "7", "70", Verdict::Wrong},
    {"numberAFirstDigitOnly", number, "13", "1", Verdict::Wrong},
    {"numberWordIsNoNumber", number, "2", "two", Verdict::Unreadable},
    {"numberWithLettersIsNone", number, "13", "13abc", Verdict::Unreadable},
    {"numberTwoNumbers", number, "1", "1 2", Verdict::Unreadable},
    {"numberThreeNumbers", number, "1", "1 2 3", Verdict::Unreadable},
    {"numberNoUnitInThisForm", number, "13", "13 bytes", Verdict::Unreadable},
    {"numberFullStop", number, "2", "2.", Verdict::Right},
    {"numberBlanksAround", number, "2", "  2\t", Verdict::Right},
    {"numberExponentIsNone", number, "100", "1e2", Verdict::Unreadable},
    {"numberEmpty", number, "2", "", Verdict::Unreadable},
    // The question's own unit may follow the number; no other word may.
    {"unitFollows", bytes, "13", "13 bytes", Verdict::Right},
    {"unitSingular", bytes, "1", "1 byte", Verdict::Right},
    {"unitInCapitals", bytes, "13", "13 Bytes.", Verdict::Right},
    {"unitWithWrongNumber", bytes, "13", "12 bytes", Verdict::Wrong},
    {"unitOtherWord", bytes, "13", "13 lines", Verdict::Unreadable},
    {"unitAlone", bytes, "13", "bytes", Verdict::Unreadable},
    {"unitFirst", bytes, "13", "bytes 13", Verdict::Unreadable},
    {"unitTwice", bytes, "13", "13 bytes bytes", Verdict::Unreadable},
    // A word in a number's place.
    {"orWordRight", descriptor, "none", "none", Verdict::Right},
    {"orWordCapitals", descriptor, "none", "None.", Verdict::Right},
    {"orWordWhereANumberIs", descriptor, "3", "none", Verdict::Wrong},
    {"orWordANumberWhereNone", descriptor, "none", "3", Verdict::Wrong},
    {"orWordOther", descriptor, "none", "nothing", Verdict::Unreadable},
    // Yes or no, with the punctuation around it.
    {"yes", yesNo, "yes", "yes", Verdict::Right},
    {"yesFullStop", yesNo, "yes", "Yes.", Verdict::Right},
    {"noFullStop", yesNo, "no", "No.", Verdict::Right},
    {"yesExclaimed", yesNo, "yes", "YES!", Verdict::Right},
    {"yesQuoted", yesNo, "yes", "\"yes\"", Verdict::Right},
    {"yesTypographicQuotes", yesNo, "yes", "\xE2\x80\x9Cyes\xE2\x80\x9D", Verdict::Right},
    {"yesTypographicSingleQuotes", yesNo, "yes", "\xE2\x80\x98yes\xE2\x80\x99", Verdict::Right},
    {"yesShort", yesNo, "yes", "y", Verdict::Right},
    {"noShort", yesNo, "no", "n", Verdict::Right},
    {"noWhereYes", yesNo, "yes", "no", Verdict::Wrong},
    {"yesWhereNo", yesNo, "no", "Yes.", Verdict::Wrong},
    {"yesAndMore", yesNo, "yes", "yes it does", Verdict::Unreadable},
    {"yesInsideAWord", yesNo, "yes", "eyes", Verdict::Unreadable},
    {"yesPrefix", yesNo, "no", "not", Verdict::Unreadable},
    {"maybe", yesNo, "yes", "maybe", Verdict::Unreadable},
    // Words: a choice by its name or by the question's own words for it.
    {"wordName", whose, "worker", "worker", Verdict::Right},
    {"wordPossessive", whose, "worker", "worker's", Verdict::Right},
    {"wordTypographicApostrophe", whose, "worker", "worker\xE2\x80\x99s", Verdict::Right},
    {"wordWithArticle", whose, "worker", "The worker's.", Verdict::Right},
    {"wordAlias", whose, "worker", "thread", Verdict::Right},
    {"wordOtherChoice", whose, "worker", "main", Verdict::Wrong},
    {"wordOtherChoiceAgain", whose, "main", "the worker", Verdict::Wrong},
    {"wordNotAChoice", whose, "worker", "both", Verdict::Unreadable},
    {"wordPartOfAChoice", whose, "worker", "work", Verdict::Unreadable},
    {"wordChoiceInsideMore", whose, "main", "mainly", Verdict::Unreadable},
    {"letterItself", state, "Z", "Z", Verdict::Right},
    {"letterLowerCase", state, "Z", "z", Verdict::Right},
    {"letterByItsName", state, "Z", "zombie", Verdict::Right},
    {"letterNameFullStop", state, "Z", "Zombie.", Verdict::Right},
    {"letterAnother", state, "Z", "S", Verdict::Wrong},
    {"letterAnotherName", state, "Z", "sleeping", Verdict::Wrong},
    {"letterUnknown", state, "Z", "X", Verdict::Unreadable},
    // Orders: the parts named in turn.
    {"orderBlanks", order, "child child parent parent", "child child parent parent",
     Verdict::Right},
    {"orderCommas", order, "child child parent parent", "Child, child, parent, parent.",
     Verdict::Right},
    {"orderThen", order, "parent parent child child", "parent then parent then child and child",
     Verdict::Right},
    {"orderArrows", order, "parent parent child child", "parent > parent -> child > child",
     Verdict::Right},
    {"orderReversed", order, "child child parent parent", "parent parent child child",
     Verdict::Wrong},
    {"orderOneSwapped", order, "parent parent child child", "parent child parent child",
     Verdict::Wrong},
    {"orderTooFew", order, "child child parent parent", "child child parent", Verdict::Unreadable},
    {"orderTooMany", order, "child child parent parent", "child child parent parent parent",
     Verdict::Unreadable},
    {"orderOtherWord", order, "child child parent parent", "child child parent mother",
     Verdict::Unreadable},
    // Text: the text itself, case and the punctuation around it aside.
    {"textItself", text, "thread writing to msgo msg", "thread writing to msgo msg",
     Verdict::Right},
    {"textQuotedWithStop", text, "thread writing to msgo msg", "\"Thread writing to msgo msg\".",
     Verdict::Right},
    {"textInnerBlanks", text, "thread writing to msgo msg", "thread  writing to msgo msg",
     Verdict::Right},
    {"textShorter", text, "thread writing to msgo msg", "thread writing to msg", Verdict::Wrong},
    {"textLonger", text, "thread writing to msg", "thread writing to msgo msg", Verdict::Wrong},
    {"textInnerPunctuationCounts", text, "to msgo msg", "to msgo, msg", Verdict::Wrong},
};

class Forms : public ::testing::TestWithParam<Row> {};

TEST_P(Forms, JudgeTheAnswer) {
  const Row& row = GetParam();
  std::string error;
  const auto judgement = answer::judge(row.form, row.right, row.given, {}, &error);
  ASSERT_TRUE(judgement) << error;
  EXPECT_EQ(judgement->verdict, row.verdict);
}

INSTANTIATE_TEST_SUITE_P(Answers, Forms, ::testing::ValuesIn(rows), harness::RowName());

// A wrong answer that the exercise knows gets its reply, however it is written; another
// wrong answer, or the right one, gets none.
struct ReplyRow {
  const char* name;
  Words form;
  const char* right;
  const char* given;
  Verdict verdict;
  const char* reply;
};
void PrintTo(const ReplyRow& row, std::ostream* os) { *os << row.name << ": " << row.given; }

const std::vector<answer::Reply> twinprocReplies = {
    {"2", "2 would be right into a pipe"},
    {"0", "0 would mean the line was never printed"},
    // A reply's answer as the exercise computes it, not in its shortest form.
    {"4.500000", "4.5 would be the mean of other numbers"}};

const std::vector<ReplyRow> replyRows = {
    {"knownWrong", number, "1", "2", Verdict::Wrong, "2 would be right into a pipe"},
    {"knownWrongWrittenOtherwise", number, "1", "2.0.", Verdict::Wrong,
     "2 would be right into a pipe"},
    {"secondKnownWrong", number, "1", "0", Verdict::Wrong,
     "0 would mean the line was never printed"},
    {"unknownWrong", number, "1", "3", Verdict::Wrong, ""},
    {"knownWrongWrittenShorter", number, "1", "4.5", Verdict::Wrong,
     "4.5 would be the mean of other numbers"},
    {"rightHasNoReply", number, "2", "2", Verdict::Right, ""},
    {"unreadableHasNoReply", number, "1", "twice", Verdict::Unreadable, ""},
};

class Replies : public ::testing::TestWithParam<ReplyRow> {};

TEST_P(Replies, NameTheMisconception) {
  const ReplyRow& row = GetParam();
  std::string error;
  const auto judgement = answer::judge(row.form, row.right, row.given, twinprocReplies, &error);
  ASSERT_TRUE(judgement) << error;
  EXPECT_EQ(judgement->verdict, row.verdict);
  EXPECT_EQ(judgement->reply, row.reply);
}

INSTANTIATE_TEST_SUITE_P(Answers, Replies, ::testing::ValuesIn(replyRows), harness::RowName());

// What makes no form, or an exercise whose own answer is none of its form's: the
// exercise's fault, reported, never a verdict.
struct FaultRow {
  const char* name;
  Words form;
  const char* right;
  std::vector<answer::Reply> replies;
  const char* error;
};
void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

const std::vector<FaultRow> faultRows = {
    {"noForm", {}, "1", {}, "no form given"},
    {"unknownKind", {"colour"}, "red", {}, "no form is called 'colour'"},
    {"numberBadOption",
     {"number", "bytes"},
     "1",
     {},
     "a number form takes unit=WORD and or=WORD, not 'bytes'"},
    {"yesNoTakesNothing", {"yes-no", "maybe"}, "yes", {}, "a yes-no form takes nothing more"},
    {"orderWithoutCount",
     {"order", "parent", "child"},
     "parent",
     {},
     "an order form gives its count first, a number from 1 to 99"},
    {"wordWithoutChoices", {"word"}, "x", {}, "a word form needs its choices"},
    {"emptyAlias", {"word", "a=b,,c"}, "a", {}, "an empty alias in 'a=b,,c'"},
    {"rightIsNoNumber", number, "", {}, "the right answer '' is none of the form's"},
    {"rightIsNoChoice", whose, "nobody", {}, "the right answer 'nobody' is none of the form's"},
    {"replyIsNoNumber",
     number,
     "1",
     {{"two", "no"}},
     "the reply's answer 'two' is none of the form's"},
};

class Faults : public ::testing::TestWithParam<FaultRow> {};

TEST_P(Faults, AreTheExercisesNotTheLearners) {
  const FaultRow& row = GetParam();
  std::string error;
  EXPECT_FALSE(answer::judge(row.form, row.right, "1", row.replies, &error));
  EXPECT_EQ(error, row.error);
}

INSTANTIATE_TEST_SUITE_P(Answers, Faults, ::testing::ValuesIn(faultRows), harness::RowName());

// The command line the lab calls: what it prints and how it ends, for each verdict.
struct CommandRow {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};
void PrintTo(const CommandRow& row, std::ostream* os) { *os << row.name; }

const std::vector<CommandRow> commandRows = {
    {"right", {"judge", "13", "13 bytes.", "--", "number", "unit=bytes"}, "right\n", "", 0},
    {"wrongWithReply",
     {"judge", "1", "2", "--reply", "2", "2 would be right into a pipe", "--", "number"},
     "wrong\n2 would be right into a pipe\n",
     "",
     1},
    {"wrongWithoutReply",
     {"judge", "1", "3", "--reply", "2", "into a pipe", "--", "number"},
     "wrong\n",
     "",
     1},
    {"unreadable", {"judge", "yes", "perhaps", "--", "yes-no"}, "unreadable\n", "", 3},
    {"exercisesFault",
     {"judge", "", "1", "--", "number"},
     "",
     "lab-answer: the right answer '' is none of the form's\n",
     2},
    {"noForm",
     {"judge", "1", "1"},
     "",
     "usage: lab-answer judge RIGHT GIVEN [--reply ANSWER TEXT]... -- FORM-WORD...\n",
     2},
    {"replyCutShort",
     {"judge", "1", "1", "--reply", "2", "--", "number"},
     "",
     "usage: lab-answer judge RIGHT GIVEN [--reply ANSWER TEXT]... -- FORM-WORD...\n",
     2},
    {"otherCommand",
     {"match", "1", "1", "--", "number"},
     "",
     "usage: lab-answer judge RIGHT GIVEN [--reply ANSWER TEXT]... -- FORM-WORD...\n",
     2},
};

class CommandLine : public harness::Table<CommandRow> {};

TEST_P(CommandLine, PrintsTheVerdictAndEndsByIt) {
  const CommandRow& row = GetParam();
  harness::Launch launch;
  launch.path = LAB_ANSWER;
  launch.argv = {"lab-answer"};
  launch.argv.insert(launch.argv.end(), row.args.begin(), row.args.end());
  launch.cwd = work();
  const harness::Result r = harness::run(launch);
  EXPECT_TRUE(harness::outcomeIs(r, row.out, row.err, row.status));
}

INSTANTIATE_TEST_SUITE_P(Answers, CommandLine, ::testing::ValuesIn(commandRows),
                         harness::RowName());

}  // namespace
