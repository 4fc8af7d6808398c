// A reader of JSON (RFC 8259), enough for the replies of CMake's File API: every value
// kept as it was written, objects in the order of their members.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace labcheck::json {

struct Value {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  double number = 0;
  std::string text;               // a string's characters, in UTF-8
  std::vector<Value> items;       // an array's values; an object's, beside their keys
  std::vector<std::string> keys;  // an object's keys, in order

  bool isNull() const { return type == Type::Null; }
  bool isString() const { return type == Type::String; }
  bool isArray() const { return type == Type::Array; }
  bool isObject() const { return type == Type::Object; }
  // The member `key` of an object (the first, if it is there twice), else a null value.
  const Value& operator[](std::string_view key) const;
  // The string's text, or `otherwise` for any other value.
  std::string str(std::string_view otherwise = "") const;
};

// The value that `text` holds, whole (blanks around it allowed); nothing when it is not
// JSON, with `error` saying what is wrong and at which byte.
std::optional<Value> parse(std::string_view text, std::string* error = nullptr);

}  // namespace labcheck::json
