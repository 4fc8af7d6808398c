// The text strace writes with -f -y (and -k), read back: its lines, each call joined from
// the halves strace cuts it into, and the few things the replay and the view take from a
// call's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trace {

// One frame of the stack trace that strace -k writes after a call, innermost first:
// " > FILE(SYMBOL+0xOFFSET) [0xADDRESS]", the address an offset into FILE.
struct Frame {
  std::string file{};
  std::string symbol{};                   // "" where strace names none
  std::uint64_t address = 0;              // into FILE
  std::optional<std::uint64_t> offset{};  // from the start of SYMBOL
};

// How a line holds its call. strace writes a call's line when it returns; when another
// process does something in between, it writes the start as "call(args <unfinished ...>"
// and the return later, as "<... call resumed>rest".
enum class Part { Whole, Start, End };

// A line of strace -f output, "PID TEXT", with the stack trace written after it.
struct Line {
  std::string pid{};
  std::string text{};
  Part part = Part::Whole;
  std::vector<Frame> frames{};
};

// The lines of strace's output; the frame lines (" > ...") go to the line before them.
std::vector<Line> readLines(std::string_view output);

// A trace: its lines, and for each the call it belongs to, its halves joined.
struct Trace {
  static constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::vector<Line> lines{};
  // For each line, the line where its call began (itself, but for an End).
  std::vector<std::size_t> began{};
  // For each line where a call began, the call whole, its halves joined ("" elsewhere).
  std::vector<std::string> whole{};
  // For each line where a call began, the line where it returned (none if it never did).
  std::vector<std::size_t> ended{};

  const std::string& callAt(std::size_t line) const { return whole[began[line]]; }
};
Trace readTrace(std::string_view output);

// The name of the call ("openat"), the text before its "(".
std::string callName(std::string_view call);
// Whether the call named `name` makes a process or a thread: clone, clone3, fork, vfork.
bool isFork(std::string_view name);
// A number in hexadecimal ("0x1f" or "1f", lower case, at most 16 digits).
std::optional<std::uint64_t> hexNumber(std::string_view text);
// Where the result starts: just after the last ") = ", or npos when there is none.
std::size_t resultAt(std::string_view call);
// What the call returned, as strace writes it ("3", "-1", "?"), "-1" when it shows none.
std::string resultOf(std::string_view call);
// The result as a number: the digits strace writes, 0 for "?" or no digits.
long resultNumber(std::string_view call);
// Whether the call failed or never returned: a result below 0, or "?".
bool failed(std::string_view call);

// A descriptor that strace -y writes as N<OBJECT>.
struct Named {
  int number = 0;
  std::string object{};
  std::size_t end = 0;  // the position just after its ">"
};
// The descriptor written at position `at` of `text`, if one is.
std::optional<Named> namedAt(std::string_view text, std::size_t at);

// `text` with every `from` replaced by `to`.
std::string replaceAll(std::string text, std::string_view from, std::string_view to);

}  // namespace trace
