/*
 * Brings answers to one canonical string under the exercise's form, so that judging them is a
 * plain comparison of strings. judge parses the form words first, then passes the right answer,
 * the replies' answers and the learner's through the same read. read tidies its text before it
 * looks at the kind of form, and parse has tidied the form's own words in the same way, so both
 * sides meet in one spelling. Text that does not fit the form comes back as an empty optional, and
 * judge decides whether that is a fault of the exercise or a verdict.
 */
#include "answer.h"

#include <cctype>
#include <cstddef>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace answer {

namespace {

// One choice of a word or order form: its name and the other ways of writing it.
struct Choice {
  std::string name;
  std::vector<std::string> aliases;
};

enum class Kind { Number, YesNo, Word, Order, Text };

struct Form {
  Kind kind = Kind::Text;
  std::vector<std::string> units;    // number: the words that may follow it
  std::vector<std::string> orWords;  // number: the words that may stand in its place
  std::vector<Choice> choices;       // word and order
  std::size_t count = 0;             // order: how many choices an answer names
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Punctuation that may open or close an answer without being part of it.
bool opens(char c) { return std::string_view("\"'`([{<").find(c) != std::string_view::npos; }
// The minus sign is in neither set and the full stop in this one alone, so "-3" and ".5" keep
// their first character while "7." loses its last.
bool closes(char c) { return std::string_view(".,;:!?\"'`)]}>").find(c) != std::string_view::npos; }

// TEXT as every form compares it: in lower case, its typographic quotes plain, its blanks
// (tabs and line ends too) one blank each, and without the blanks and the punctuation
// around it.
std::string tidy(std::string_view text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); i++) {
    // U+2018 and U+2019 (single quotes) and U+201C and U+201D (double), in UTF-8.
    if (text.substr(i, 2) == "\xE2\x80" && i + 2 < text.size()) {
      const unsigned char third = static_cast<unsigned char>(text[i + 2]);
      if (third == 0x98 || third == 0x99 || third == 0x9C || third == 0x9D) {
        // The single quotes end in 0x98 and 0x99, the double ones in 0x9C and 0x9D, so one
        // comparison tells them apart.
        plain += third <= 0x99 ? '\'' : '"';
        i += 2;
        continue;
      }
    }
    const char c = text[i];
    if (isBlank(c)) {
      // A blank is added only after some other character, so leading blanks vanish and a run of
      // them becomes one.
      if (!plain.empty() && plain.back() != ' ') plain += ' ';
      continue;
    }
    plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // The back stops at begin, so text of punctuation alone, such as "?!", comes out empty, which
  // read refuses.
  std::size_t begin = 0, end = plain.size();
  while (begin < end && (plain[begin] == ' ' || opens(plain[begin]))) begin++;
  while (end > begin && (plain[end - 1] == ' ' || closes(plain[end - 1]))) end--;
  return plain.substr(begin, end - begin);
}

// Splits at the blank character alone, so it expects text whose tabs and line ends tidy has
// already turned into blanks.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> found;
  std::string word;
  for (char c : text) {
    if (c == ' ') {
      if (!word.empty()) found.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) found.push_back(word);
  return found;
}

// A number in digits, as its value: "7.50" and "+7.5" give "7.5", "-0" gives "0".
std::optional<std::string> numberValue(const std::string& text) {
  // Each part of the pattern may be empty, so "", "+" and "." match too; they are turned away
  // below for want of a digit.
  static const std::regex number("([+-]?)([0-9]*)(?:\\.([0-9]*))?");
  std::smatch m;
  if (!std::regex_match(text, m, number)) return std::nullopt;
  std::string whole = m[2].str(), fraction = m[3].str();
  if (whole.empty() && fraction.empty()) return std::nullopt;
  // For "000" the search gives npos and the whole string goes; "0" is put back below. The digits
  // stay text, so a long number neither overflows nor rounds.
  whole.erase(0, whole.find_first_not_of('0'));
  const std::size_t last = fraction.find_last_not_of('0');
  // In "50" the last digit other than 0 is at position 0, so "5" stays; "00" has none and the
  // fraction goes, with its point.
  fraction.erase(last == std::string::npos ? 0 : last + 1);
  if (whole.empty()) whole = "0";
  const bool zero = whole == "0" && fraction.empty();
  return (m[1] == "-" && !zero ? "-" : "") + whole + (fraction.empty() ? "" : "." + fraction);
}

// The choice that WORD names, by its name or an alias.
const Choice* chosen(const std::vector<Choice>& choices, const std::string& word) {
  // The first match wins if two choices share an alias. The result points into choices and lasts
  // no longer than they do.
  for (const Choice& choice : choices) {
    if (word == choice.name) return &choice;
    for (const std::string& alias : choice.aliases)
      if (word == alias) return &choice;
  }
  return nullptr;
}

std::optional<Form> parse(const std::vector<std::string>& formWords, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<Form> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  if (formWords.empty()) return fail("no form given");
  Form form;
  const std::string& kind = formWords[0];
  std::size_t next = 1;
  if (kind == "number") {
    form.kind = Kind::Number;
    for (; next < formWords.size(); next++) {
      const std::string& option = formWords[next];
      const std::size_t equals = option.find('=');
      const std::string name = option.substr(0, equals);
      const std::string value = equals == std::string::npos ? "" : tidy(option.substr(equals + 1));
      // A value with a blank inside could not match, since read compares units and or-words with a
      // single word of the answer.
      if (value.empty() || value.find(' ') != std::string::npos || (name != "unit" && name != "or"))
        return fail("a number form takes unit=WORD and or=WORD, not '" + option + "'");
      (name == "unit" ? form.units : form.orWords).push_back(value);
    }
    return form;
  }
  if (kind == "yes-no" || kind == "text") {
    form.kind = kind == "text" ? Kind::Text : Kind::YesNo;
    if (formWords.size() > 1) return fail("a " + kind + " form takes nothing more");
    return form;
  }
  if (kind == "order") {
    form.kind = Kind::Order;
    // At most two digits pass, so the stoi below cannot throw or overflow.
    static const std::regex count("[1-9][0-9]?");
    if (formWords.size() < 2 || !std::regex_match(formWords[1], count))
      return fail("an order form gives its count first, a number from 1 to 99");
    form.count = static_cast<std::size_t>(std::stoi(formWords[1]));
    next = 2;
  } else if (kind == "word") {
    form.kind = Kind::Word;
  } else {
    return fail("no form is called '" + kind + "'");
  }
  for (; next < formWords.size(); next++) {
    const std::string& option = formWords[next];
    const std::size_t equals = option.find('=');
    Choice choice{tidy(option.substr(0, equals)), {}};
    if (equals != std::string::npos) {
      std::string rest = option.substr(equals + 1);
      // comma is set in the body before the step uses it. "a,b" gives "a", leaves "b", gives "b"
      // and ends. A trailing comma adds nothing, while two in a row make an empty alias and fail.
      for (std::size_t comma; !rest.empty();
           rest.erase(0, comma == std::string::npos ? rest.size() : comma + 1)) {
        comma = rest.find(',');
        choice.aliases.push_back(tidy(rest.substr(0, comma)));
        if (choice.aliases.back().empty()) return fail("an empty alias in '" + option + "'");
      }
    }
    if (choice.name.empty()) return fail("a choice without a name in '" + option + "'");
    form.choices.push_back(choice);
  }
  if (form.choices.empty()) return fail("a " + kind + " form needs its choices");
  return form;
}

// Two answers count as the same when the strings returned here are equal; an alias therefore comes
// back as its choice's name.
std::optional<std::string> read(const Form& form, std::string_view text) {
  const std::string tidied = tidy(text);
  if (tidied.empty()) return std::nullopt;
  switch (form.kind) {
    case Kind::Number: {
      const std::vector<std::string> parts = words(tidied);
      if (parts.size() == 1)
        for (const std::string& word : form.orWords)
          if (parts[0] == word) return word;
      // With unit=bytes, "13 bytes" gives "13", as does a bare "13": the unit may be left out but
      // not replaced by another word.
      if (parts.size() == 2) {
        bool unit = false;
        for (const std::string& word : form.units) unit = unit || parts[1] == word;
        if (!unit) return std::nullopt;
      }
      if (parts.size() > 2) return std::nullopt;
      return numberValue(parts[0]);
    }
    case Kind::YesNo:
      if (tidied == "yes" || tidied == "y") return "yes";
      if (tidied == "no" || tidied == "n") return "no";
      return std::nullopt;
    case Kind::Word: {
      const Choice* choice = chosen(form.choices, tidied);
      if (choice == nullptr) return std::nullopt;
      return choice->name;
    }
    case Kind::Order: {
      std::string spaced;
      for (std::size_t i = 0; i < tidied.size(); i++) {
        // An arrow becomes one blank and its second character is skipped; a hyphen by itself
        // stays, as part of a name.
        if (tidied.compare(i, 2, "->") == 0) {
          spaced += ' ';
          i++;
        } else {
          const char c = tidied[i];
          spaced += c == ',' || c == ';' || c == '>' ? ' ' : c;
        }
      }
      std::string names;
      std::size_t named = 0;
      for (const std::string& word : words(spaced)) {
        if (word == "then" || word == "and") continue;
        const Choice* choice = chosen(form.choices, word);
        if (choice == nullptr) return std::nullopt;
        names += (names.empty() ? "" : " ") + choice->name;
        named++;
      }
      // A choice named twice counts twice: with a and b as choices and a count of 3, "a b a" is
      // readable.
      if (named != form.count) return std::nullopt;
      return names;
    }
    case Kind::Text:
      return tidied;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Judgement> judge(const std::vector<std::string>& formWords, std::string_view right,
                               std::string_view given, const std::vector<Reply>& replies,
                               std::string* error) {
  const std::optional<Form> form = parse(formWords, error);
  if (!form) return std::nullopt;
  const std::optional<std::string> rightOne = read(*form, right);
  if (!rightOne) {
    if (error != nullptr)
      *error = "the right answer '" + std::string(right) + "' is none of the form's";
    return std::nullopt;
  }
  // Read before the learner's answer, so a fault in a reply shows whatever the learner wrote. Its
  // indexes match those of replies.
  std::vector<std::string> replied;
  for (const Reply& reply : replies) {
    const std::optional<std::string> one = read(*form, reply.answer);
    if (!one) {
      if (error != nullptr)
        *error = "the reply's answer '" + reply.answer + "' is none of the form's";
      return std::nullopt;
    }
    replied.push_back(*one);
  }
  const std::optional<std::string> givenOne = read(*form, given);
  Judgement judgement;
  if (!givenOne) return judgement;
  if (*givenOne == *rightOne) {
    judgement.verdict = Verdict::Right;
    return judgement;
  }
  judgement.verdict = Verdict::Wrong;
  // Compares canonical strings, so a reply written for "7.50" also meets "7.5"; the first reply
  // that matches is used.
  for (std::size_t i = 0; i < replies.size(); i++) {
    if (replied[i] == *givenOne) {
      judgement.reply = replies[i].text;
      break;
    }
  }
  return judgement;
}

}  // namespace answer
