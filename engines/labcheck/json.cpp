/*
 * Turns JSON text into a tree of Value in one pass, by recursive descent. A Reader walks the text
 * with one shared position, at_: read picks a routine by the next character, and object and array
 * call read again for what they hold. A routine that fails leaves its reason in problem_ and
 * returns false, and the callers pass that up to document, which adds the byte where reading
 * stopped. The lookups on a finished Value are here too, and they answer a missing member with a
 * shared null.
 */
#include "json.h"

#include <cstdlib>
#include <string>

namespace labcheck::json {

namespace {

// Lives as long as the program, so operator[] can return a reference to it when there is no such
// member.
const Value none{};

// Holds only a view of the text, which must outlive the Reader. It reads one document, since at_
// is never set back.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<Value> document(std::string* error) {
    Value value;
    if (!read(value, 0)) {
      if (error) *error = problem_ + " at byte " + std::to_string(at_);
      return std::nullopt;
    }
    blanks();
    if (at_ != text_.size()) {
      if (error) *error = "text after the value at byte " + std::to_string(at_);
      return std::nullopt;
    }
    return value;
  }

 private:
  // The outermost value has depth 0, so 201 arrays may stand inside one another, and a value
  // inside the innermost is refused. This bounds the call stack on hostile or broken input.
  static constexpr int deepest = 200;  // nesting beyond this is refused, not recursed into

  bool fail(const char* why) {
    problem_ = why;
    return false;
  }
  void blanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      at_++;
  }
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return fail("not a JSON value");
    at_ += word.size();
    return true;
  }

  // Expects a fresh Value: null sets nothing, and false relies on boolean starting out false.
  bool read(Value& value, int depth) {
    if (depth > deepest) return fail("values nested too deep");
    blanks();
    if (at_ >= text_.size()) return fail("the text ends where a value should be");
    const char c = text_[at_];
    switch (c) {
      case '{':
        return object(value, depth);
      case '[':
        return array(value, depth);
      case '"':
        value.type = Value::Type::String;
        return string(value.text);
      case 't':
        value.type = Value::Type::Bool;
        value.boolean = true;
        return literal("true");
      case 'f':
        value.type = Value::Type::Bool;
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number(value);
    }
  }

  bool object(Value& value, int depth) {
    value.type = Value::Type::Object;
    at_++;  // {
    blanks();
    if (at_ < text_.size() && text_[at_] == '}') {
      at_++;
      return true;
    }
    for (;;) {
      // After a comma another key must follow, so {"a":1,} fails here on the closing brace.
      blanks();
      if (at_ >= text_.size() || text_[at_] != '"') return fail("an object's key must be a string");
      std::string key;
      if (!string(key)) return false;
      blanks();
      if (at_ >= text_.size() || text_[at_] != ':') return fail("':' expected after a key");
      at_++;
      Value member;
      if (!read(member, depth + 1)) return false;
      // Key and value go in together, so keys[i] always names items[i]. A repeated key is kept
      // twice.
      value.keys.push_back(std::move(key));
      value.items.push_back(std::move(member));
      blanks();
      if (at_ < text_.size() && text_[at_] == ',') {
        at_++;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == '}') {
        at_++;
        return true;
      }
      return fail("',' or '}' expected in an object");
    }
  }

  bool array(Value& value, int depth) {
    value.type = Value::Type::Array;
    at_++;  // [
    blanks();
    if (at_ < text_.size() && text_[at_] == ']') {
      at_++;
      return true;
    }
    for (;;) {
      Value item;
      // After a comma a value must follow: in [1,] read meets the bracket, takes it for a number
      // and fails.
      if (!read(item, depth + 1)) return false;
      value.items.push_back(std::move(item));
      blanks();
      if (at_ < text_.size() && text_[at_] == ',') {
        at_++;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == ']') {
        at_++;
        return true;
      }
      return fail("',' or ']' expected in an array");
    }
  }

  // Four hex digits after \u.
  bool hex4(unsigned& code) {
    if (at_ + 4 > text_.size()) return fail("\\u needs four hex digits");
    code = 0;
    for (int i = 0; i < 4; i++) {
      const char h = text_[at_++];
      code <<= 4;
      if (h >= '0' && h <= '9')
        code |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f')
        code |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        code |= static_cast<unsigned>(h - 'A' + 10);
      else
        return fail("\\u needs four hex digits");
    }
    return true;
  }

  // Writes one code point as one to four bytes. For example, 0x20AC takes the third branch and
  // becomes E2 82 AC.
  static void utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // Starts on the opening quote and leaves at_ just past the closing one. Object keys and string
  // values both come through here.
  bool string(std::string& out) {
    at_++;  // "
    for (;;) {
      if (at_ >= text_.size()) return fail("a string is not closed");
      const char c = text_[at_++];
      if (c == '"') return true;
      // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be
      // negative and be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return fail("a control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return fail("a string is not closed");
      const char e = text_[at_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned code = 0;
          if (!hex4(code)) return false;
          if (code >= 0xD800 && code < 0xDC00) {  // a pair of UTF-16 halves
            unsigned low = 0;
            if (text_.substr(at_, 2) != "\\u") return fail("half of a UTF-16 pair alone");
            at_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low >= 0xE000) return fail("half of a UTF-16 pair alone");
            // Each half carries ten bits. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC00 && code < 0xE000) {
            return fail("half of a UTF-16 pair alone");
          }
          utf8(out, code);
          break;
        }
        default:
          return fail("an unknown escape in a string");
      }
    }
  }

  bool number(Value& value) {
    const size_t start = at_;
    auto digits = [&] {
      const size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') at_++;
      return at_ > from;
    };
    if (at_ < text_.size() && text_[at_] == '-') at_++;
    // A leading zero stands alone. In 012 the number ends after the 0, and the caller then refuses
    // the 1.
    if (at_ < text_.size() && text_[at_] == '0') {
      at_++;
    } else if (!digits()) {
      return fail("not a JSON value");
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      at_++;
      if (!digits()) return fail("digits expected after a decimal point");
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      at_++;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) at_++;
      if (!digits()) return fail("digits expected in an exponent");
    }
    value.type = Value::Type::Number;
    // strtod needs a terminating null, which a view does not promise, hence the copy. The syntax
    // is already checked, so its end pointer isn't needed; a number too large for a double becomes
    // infinity, not an error.
    value.number = std::strtod(std::string(text_.substr(start, at_ - start)).c_str(), nullptr);
    return true;
  }

  std::string_view text_;
  size_t at_ = 0;
  std::string problem_;
};

}  // namespace

// On anything but an object keys is empty, so the result is the null value, and chains such as
// v["a"]["b"] need no check between steps. The reference to a found member lasts only as long as
// this Value is unchanged.
const Value& Value::operator[](std::string_view key) const {
  for (size_t i = 0; i < keys.size(); i++)
    if (keys[i] == key) return items[i];
  return none;
}

std::string Value::str(std::string_view otherwise) const {
  return isString() ? text : std::string(otherwise);
}

std::optional<Value> parse(std::string_view text, std::string* error) {
  return Reader(text).document(error);
}

}  // namespace labcheck::json
