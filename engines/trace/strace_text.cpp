/*
 * Turns raw strace output into indexed calls, and picks names, results and descriptors out of a
 * call's text. readTrace first has readLines split the output and attach each stack frame to the
 * line above it, then walks the lines once, holding each process's open call until its second half
 * arrives. The remaining functions keep no state and work on one piece of text; failed rests on
 * resultOf and resultNumber, which both depend on where resultAt finds the result.
 */
#include "strace_text.h"

#include <cctype>
#include <map>

namespace trace {

namespace {

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// A frame line without its " > ": FILE(SYMBOL+0xOFFSET) [0xADDRESS]. The symbol is in
// the last parentheses, which a C++ name may hold itself ("task1(void*)+0x19").
std::optional<Frame> readFrame(std::string_view text) {
  const std::size_t open = text.rfind(" [0x");
  if (open == std::string_view::npos || !text.ends_with("]")) return std::nullopt;
  // The two offsets drop the blank and bracket in front and the bracket behind: " [0x1f]" gives
  // "0x1f".
  const auto address = hexNumber(text.substr(open + 2, text.size() - open - 3));
  if (!address) return std::nullopt;
  text = text.substr(0, open);
  if (!text.ends_with(")")) return std::nullopt;
  int depth = 0;
  // Scanning backwards, the depth returns to 0 at the parenthesis that matches the last one. For
  // "prog(task1(void*)+0x19)" that is the one after "prog", so the inner pair stays in the symbol.
  std::size_t i = text.size();
  while (i > 0) {
    const char c = text[--i];
    if (c == ')') depth++;
    if (c == '(' && --depth == 0) break;
  }
  if (depth != 0) return std::nullopt;
  Frame frame{.file = std::string(text.substr(0, i)), .address = *address};
  std::string_view inner = text.substr(i + 1, text.size() - i - 2);
  const std::size_t plus = inner.rfind("+0x");
  if (plus != std::string_view::npos) {
    // If what follows "+" is not a number in hexadecimal, the symbol keeps its whole text and the
    // offset stays unset.
    if (auto offset = hexNumber(inner.substr(plus + 1))) {
      frame.offset = offset;
      inner = inner.substr(0, plus);
    }
  }
  frame.symbol = inner;
  return frame;
}

constexpr std::string_view unfinished = " <unfinished ...>";

}  // namespace

bool isFork(std::string_view name) {
  return name == "clone" || name == "clone3" || name == "fork" || name == "vfork";
}

std::optional<std::uint64_t> hexNumber(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  // Sixteen digits fill 64 bits exactly, so the sum below cannot overflow.
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = isDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::vector<Line> readLines(std::string_view output) {
  std::vector<Line> lines;
  while (!output.empty()) {
    const std::size_t newline = output.find('\n');
    std::string_view text = output.substr(0, newline);
    // Without the npos case, newline + 1 would wrap to 0 on a last line with no newline, and the
    // loop would never end.
    output.remove_prefix(newline == std::string_view::npos ? output.size() : newline + 1);
    if (text.starts_with(" > ")) {
      if (lines.empty()) continue;
      if (auto frame = readFrame(text.substr(3))) lines.back().frames.push_back(*frame);
      continue;
    }
    if (text.empty()) continue;
    Line line;
    std::size_t digits = 0;
    while (digits < text.size() && isDigit(text[digits])) digits++;
    std::size_t blanks = digits;
    while (blanks < text.size() && text[blanks] == ' ') blanks++;
    // Digits count as a process id only when a blank follows; otherwise they stay in the text and
    // the pid is empty.
    if (digits > 0 && blanks > digits) {
      line.pid = text.substr(0, digits);
      text.remove_prefix(blanks);
    }
    line.text = text;
    if (text.ends_with(unfinished)) {
      line.part = Part::Start;
    } else if (text.starts_with("<... ")) {
      const std::size_t resumed = text.find(" resumed>");
      if (resumed != std::string_view::npos) line.part = Part::End;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

Trace readTrace(std::string_view output) {
  Trace trace;
  trace.lines = readLines(output);
  const std::size_t n = trace.lines.size();
  trace.began.assign(n, Trace::none);
  trace.whole.assign(n, "");
  trace.ended.assign(n, Trace::none);
  std::map<std::string, std::size_t> open;  // each process's call that has begun, unfinished
  for (std::size_t i = 0; i < n; i++) {
    const Line& line = trace.lines[i];
    trace.began[i] = i;
    if (line.part == Part::Start) {
      // One entry per process is enough, since a process has at most one call in progress.
      open[line.pid] = i;
      trace.whole[i] = line.text;
      continue;
    }
    if (line.part == Part::End) {
      const auto it = open.find(line.pid);
      if (it == open.end()) {  // its start came before the trace did: the end alone
        trace.whole[i] = line.text;
        trace.ended[i] = i;
        continue;
      }
      const std::size_t start = it->second;
      open.erase(it);
      trace.began[i] = start;
      std::string head = trace.whole[start];
      // Cannot underflow: readLines marks a line as Start only if it ends with this suffix.
      head.resize(head.size() - unfinished.size());
      // Both halves keep what strace wrote of the call: "write(4, ..., 36" and ") = 36".
      const std::string_view tail = std::string_view(line.text).substr(line.text.find('>') + 1);
      // The joined text is stored at the start only; whole[i] stays empty for this line, and
      // callAt reaches the text through began.
      trace.whole[start] = head + std::string(tail);
      trace.ended[start] = i;
      continue;
    }
    trace.whole[i] = line.text;
    trace.ended[i] = i;
  }
  return trace;
}

std::string callName(std::string_view call) { return std::string(call.substr(0, call.find('('))); }

std::size_t resultAt(std::string_view call) {
  // The last ") = " (strace pads it with blanks to a column: ")   = ").
  for (std::size_t i = call.size(); i-- > 0;) {
    if (call[i] != ')') continue;
    std::size_t j = i + 1;
    while (j < call.size() && call[j] == ' ') j++;
    // At least one blank must stand before "=". In "close(3)   = 0" the returned position is that
    // of the "0".
    if (j > i + 1 && j + 1 < call.size() && call[j] == '=' && call[j + 1] == ' ') return j + 2;
  }
  return std::string_view::npos;
}

std::string resultOf(std::string_view call) {
  const std::size_t at = resultAt(call);
  if (at == std::string_view::npos) return "-1";
  std::string_view result = call.substr(at);
  // Cuts off a descriptor's path or an error's name: "3</tmp/a>" gives "3", "-1 ENOENT (...)"
  // gives "-1".
  return std::string(result.substr(0, result.find_first_of("< ")));
}

long resultNumber(std::string_view call) {
  const std::string result = resultOf(call);
  std::size_t i = result.starts_with("-") ? 1 : 0;
  long value = 0;
  // The bound stops the loop after at most ten significant digits. An address such as 0x7f00 gives
  // 0, as reading stops at the "x".
  for (; i < result.size() && isDigit(result[i]) && value < 1000000000L; i++)
    value = value * 10 + (result[i] - '0');
  return result.starts_with("-") ? -value : value;
}

// "?" needs its own test because resultNumber turns it into 0. A call without a result counts as
// failed through resultOf's "-1".
bool failed(std::string_view call) { return resultOf(call) == "?" || resultNumber(call) < 0; }

std::optional<Named> namedAt(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  std::size_t i = at;
  int number = 0;
  // The bound keeps number within an int; a longer run of digits leaves a digit where "<" must
  // stand, and is refused.
  while (i < text.size() && isDigit(text[i]) && number < 1000000)
    number = number * 10 + (text[i++] - '0');
  if (i == at || i >= text.size() || text[i] != '<') return std::nullopt;
  const std::size_t close = text.find('>', i + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return Named{
      .number = number, .object = std::string(text.substr(i + 1, close - i - 1)), .end = close + 1};
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position without advancing, so the loop would not end.
  if (from.empty()) return text;
  std::string out;
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(from, at)) != std::string::npos;
       at = found + from.size())
    out.append(text, at, found - at).append(to);
  return out.append(text, at);
}

}  // namespace trace
