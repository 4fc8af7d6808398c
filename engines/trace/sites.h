// The line of code that made each call of a trace, from the stack traces of strace -k.
//
// A stack trace lists a call's frames from the innermost out, each an address into a file.
// The innermost frame in one of the programs gives the line: its address is where the
// function it called returns to, so the instruction before it is the call, and addr2line
// maps the call's address to a file and a line of the program's debug information. That
// call instruction also names the library function the program called (call fflush@plt):
// a name the compiler wrote, where the library's own frames may have lost theirs (a
// library without debug symbols names its inner functions after the nearest exported one
// before them, and a library function that ends by jumping to another leaves no frame).
//
// Three cases need more:
// - a function of the program whose last act is a library call may jump to it instead (a
//   tail call), leaving no frame of its own: the frame above names the line that called
//   that function. The line is found in the function itself, at its jump to the library
//   function the call came from;
// - a call the C library makes after main has returned (the flush of the stdio buffers
//   at exit) has no frame of main: it is named "exit, after main returned";
// - the stack trace of clone3 ends inside the C library: a thread's clone3 is named by the
//   call that pthread_create made just before it in the same thread (it blocks every
//   signal first), whose stack goes on into the program.
// A call with no frame in the programs comes from a command a program became, or the
// shell (sort, unzip, bash): it is named by that command alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "strace_text.h"

namespace trace {

// An instruction of a program, as objdump -d writes it: "call   1040 <write@plt>".
struct Instruction {
  std::uint64_t address = 0;
  std::string text{};
};
// An exported function of a library, as nm -D -S writes it.
struct Symbol {
  std::string name{};
  std::optional<std::uint64_t> size{};
};

// What the sites ask of binutils and of the source files. The system's answers come from
// addr2line, objdump and nm (SystemTools); the tests give recorded ones.
class Tools {
 public:
  virtual ~Tools() = default;
  // addr2line's answer for each address of `program`: "FILE:LINE", "??:0" for none.
  virtual std::map<std::uint64_t, std::string> lines(
      const std::string& program, const std::vector<std::uint64_t>& addresses) = 0;
  // The instruction of `program` just before `address`.
  virtual std::optional<Instruction> before(const std::string& program, std::uint64_t address) = 0;
  // The instructions of the function of `program` that starts at `address`.
  virtual std::vector<Instruction> function(const std::string& program, std::uint64_t address) = 0;
  // The exported function of `library` that starts at `address`.
  virtual std::optional<Symbol> exported(const std::string& library, std::uint64_t address) = 0;
  // Line `n` of a source file, without its blanks at either end.
  virtual std::optional<std::string> code(const std::string& file, int n) = 0;
};

// The answers of addr2line, objdump and nm on this system, and the files themselves. Each
// program is disassembled once and each library's names read once.
std::unique_ptr<Tools> systemTools();
// The same answers, each also written into `log` as a line of the form that recordedTools
// reads.
std::unique_ptr<Tools> recordingTools(Tools& tools, std::string& log);
// Answers read from such a log. A question that the log does not answer gets none, and
// is added to `unanswered`.
std::unique_ptr<Tools> recordedTools(const std::string& log, std::vector<std::string>& unanswered);

// The text shown under a call: "from fork, channels/chantalk.cpp:34: pid_t child = fork();",
// and lines in parentheses that explain how it was found, where that needs saying.
struct Site {
  std::string text{};
  std::vector<std::string> notes{};
};

struct SiteOptions {
  std::vector<std::string> programs{};  // the folders of the programs, each ending with "/"
  std::string source{};                 // the source tree, ending with "/": left out of names
};

// The sites of the calls of `trace`, by the line where each call returned (where its
// stack trace is).
std::map<std::size_t, Site> findSites(const Trace& trace, const SiteOptions& options, Tools& tools);

// The name a call instruction's target has in the source: "write@plt" is write,
// "sendMessages(int, bool)+0x40" is sendMessages; "" for none.
std::string calleeName(const std::string& instruction);

}  // namespace trace
