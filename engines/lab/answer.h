// The lab's answer matcher: whether a learner's answer is the right one, read by the form
// that the exercise's question asks for.
//
// An exercise names its form as words (lab.d/exercises.bash keeps one such table per
// exercise, and the question lists it):
//   number [unit=WORD]... [or=WORD]...   a number in digits (7, 7.5, -3), compared by its
//                                         value exactly: 7.50 is 7.5, and 7 is not 7.5. A
//                                         unit may follow it ("13 bytes"); an or-word may
//                                         stand in its place ("none").
//   yes-no                                yes or no (y, n)
//   word CHOICE[=ALIAS,ALIAS...]...       one of the choices, or one of its aliases
//                                         ("worker=worker's,the worker's")
//   order COUNT CHOICE[=ALIAS,...]...     COUNT choices in order, separated by blanks,
//                                         commas, semicolons, ">", "then" or "and"
//   text                                  the text itself
// In every form, case, blanks and the punctuation around the answer (a full stop, quotes,
// brackets) do not count, and a typographic apostrophe is an apostrophe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace answer {

// What a learner's answer came to.
enum class Verdict {
  Right,       // the right answer, in one of the forms
  Wrong,       // another answer of the form
  Unreadable,  // none of the forms
};

// A reply the exercise gives to one wrong answer: `answer` in the exercise's form, and
// what `text` says of the misconception behind it.
struct Reply {
  std::string answer;
  std::string text;
};

struct Judgement {
  Verdict verdict = Verdict::Unreadable;
  std::string reply;  // for a wrong answer that has a reply, its text
};

// Judges `given` against `right`, both read by the form that `formWords` name. Fails
// (nothing, with `error` set) when the words make no form, or when `right` or a reply's
// answer is not of that form: a fault of the exercise, not of the learner.
std::optional<Judgement> judge(const std::vector<std::string>& formWords, std::string_view right,
                               std::string_view given, const std::vector<Reply>& replies,
                               std::string* error);

}  // namespace answer
