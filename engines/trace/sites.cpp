/*
 * Finds, for the system calls of a trace, the source line and library function each came from.
 * findSites first gathers the innermost program frame of each stack trace and asks for their
 * source lines in batches, then builds each Site from the call instruction, the library's exports
 * and the source text. Its questions go through a Tools object: System answers from addr2line,
 * objdump, nm and the source files, Recording passes questions to another Tools and logs the
 * answers, and Recorded answers from such a log. Recording and Recorded must build their keys
 * alike, or a logged answer is not found again.
 */
#include "sites.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace trace {

namespace {

// Unpadded lower-case hex, such as 0x144e. The log's keys hold this text, so a change of form
// would make existing logs unreadable to Recorded.
std::string hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Empty fields are kept, so positions stay meaningful: "a", tab, tab, "b" gives three fields, and
// an empty line gives one empty field.
std::vector<std::string> fields(const std::string& line, char separator) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t found; (found = line.find(separator, at)) != std::string::npos; at = found + 1)
    out.push_back(line.substr(at, found - at));
  out.push_back(line.substr(at));
  return out;
}

// Also drops a carriage return at the end, so a line of a file with CRLF endings compares and
// prints like any other.
std::string trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  const std::size_t last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// What a command prints on its standard output, or nothing when it cannot run or fails.
std::optional<std::string> capture(const std::vector<std::string>& argv) {
  int pipeEnds[2];
  // Both ends close on exec, but the copy that dup2 makes on descriptor 1 does not carry the mark.
  // The command thus holds the writing end only as its standard output, and the pipe ends when
  // that closes.
  if (::pipe2(pipeEnds, O_CLOEXEC) == -1) return std::nullopt;
  const pid_t child = ::fork();
  if (child == -1) {
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::dup2(pipeEnds[1], 1);
    // With /dev/null as input the command cannot wait on the terminal, and its error messages do
    // not mix with ours. If the open fails, the command keeps the descriptors it inherited.
    const int null = ::open("/dev/null", O_RDWR);
    if (null != -1) {
      ::dup2(null, 0);
      ::dup2(null, 2);
    }
    // execvp wants an array of pointers ended by a null one. The pointers refer to the strings of
    // argv, which stay alive until the exec replaces the process.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipeEnds[1]);
  // The parent had to close its own writing end first: while any copy of it is open, read would
  // block at the end of the output instead of returning 0.
  std::string out;
  char buffer[65536];
  // The output is read to its end before waitpid. A command that prints more than the pipe holds
  // would otherwise block on its write while we wait for it to exit.
  for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
    if (got == -1) {
      // A signal that interrupts the read loses no data, so the read is simply made again; another
      // error ends the output at what has been read so far.
      if (errno == EINTR) continue;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeEnds[0]);
  int status = 0;
  // Also repeated after a signal, so that the child is reaped and its status is the real one.
  while (::waitpid(child, &status, 0) == -1 && errno == EINTR) {
  }
  // An exec that failed ends the child with 127, so a command that is not installed gives nothing
  // here, as does one that a signal killed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// Of two names for one address, the one a program calls: an ordinary name before one
// that starts with an underscore, then the shorter.
std::string better(const std::string& a, const std::string& b) {
  // So "puts" wins over "_IO_puts" in either order of the arguments.
  if (a.starts_with("_") != b.starts_with("_")) return a.starts_with("_") ? b : a;
  // At equal length the first stays, so the name met first is kept.
  return b.size() < a.size() ? b : a;
}

// Asks the tools of the machine. Disassemblies, exports and source files are each read once per
// path and kept for the life of the object, so a file changed in the meantime is not read again;
// addr2line runs anew for each call of lines.
class System : public Tools {
 public:
  std::map<std::uint64_t, std::string> lines(const std::string& program,
                                             const std::vector<std::uint64_t>& addresses) override {
    std::map<std::uint64_t, std::string> found;
    // Without addresses in its arguments addr2line would take them from its standard input, so it
    // is not run at all.
    if (addresses.empty()) return found;
    std::vector<std::string> argv = {"addr2line", "-e", program};
    for (std::uint64_t a : addresses) argv.push_back(hex(a));
    const std::optional<std::string> out = capture(argv);
    if (!out) return found;
    std::istringstream in(*out);
    std::string line;
    // addr2line prints one line per address in the order given, so answers are matched by
    // position. Should the output end early, the remaining addresses get no entry.
    for (std::uint64_t a : addresses)
      if (std::getline(in, line)) found[a] = line;
    return found;
  }

  std::optional<Instruction> before(const std::string& program, std::uint64_t address) override {
    const Listing& listing = disassembly(program);
    // lower_bound finds the first instruction at or after the address, and the one before it is
    // the last that starts strictly below. For the return address 0x1453, after a five-byte call
    // at 0x144e, that is the call itself.
    auto it = listing.instructions.lower_bound(address);
    // Covers an empty listing as well as an address at or below the first instruction; stepping
    // back from begin would be undefined.
    if (it == listing.instructions.begin()) return std::nullopt;
    --it;
    return Instruction{it->first, it->second};
  }

  std::vector<Instruction> function(const std::string& program, std::uint64_t address) override {
    const Listing& listing = disassembly(program);
    std::vector<Instruction> found;
    // The address must be the exact start of a function; one in its middle gives no instructions.
    if (!listing.functions.contains(address)) return found;
    const auto next = listing.functions.upper_bound(address);
    // A function runs up to the start of the next one, as the listing gives no sizes. The last
    // function has no next, so its end is the largest address.
    const std::uint64_t end = next == listing.functions.end() ? UINT64_MAX : *next;
    for (auto it = listing.instructions.lower_bound(address);
         it != listing.instructions.end() && it->first < end; ++it)
      found.push_back({it->first, it->second});
    return found;
  }

  std::optional<Symbol> exported(const std::string& library, std::uint64_t address) override {
    auto known = exports_.find(library);
    // An nm that fails leaves an empty map in the cache, so it is not run again for each address
    // of that library.
    if (known == exports_.end()) known = exports_.emplace(library, readExports(library)).first;
    const auto it = known->second.find(address);
    if (it == known->second.end()) return std::nullopt;
    return it->second;
  }

  std::optional<std::string> code(const std::string& file, int n) override {
    auto known = sources_.find(file);
    if (known == sources_.end()) {
      std::vector<std::string> lines;
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      known = sources_.emplace(file, std::move(lines)).first;
    }
    // Lines count from 1 and the vector from 0. A file that cannot be opened was stored as no
    // lines, so each number fails this test.
    if (n < 1 || static_cast<std::size_t>(n) > known->second.size()) return std::nullopt;
    return trimmed(known->second[static_cast<std::size_t>(n) - 1]);
  }

 private:
  // Both containers are ordered by address, which the searches of before and function depend on.
  struct Listing {
    std::map<std::uint64_t, std::string> instructions;
    std::set<std::uint64_t> functions;  // where each function starts
  };

  // The reference stays valid while other programs are added, because a std::map does not move its
  // elements.
  const Listing& disassembly(const std::string& program) {
    auto known = listings_.find(program);
    if (known != listings_.end()) return known->second;
    Listing listing;
    // "    144e:\tcall   1040 <write@plt>" and "0000000000001430 <sendMessages(...)>:".
    const std::optional<std::string> out =
        capture({"objdump", "-d", "-C", "--no-show-raw-insn", program});
    std::istringstream in(out.value_or(""));
    for (std::string line; std::getline(in, line);) {
      // Instructions are indented and have a colon followed by a tab; the tab tells that colon
      // from those inside a C++ name such as std::string.
      const std::size_t colon = line.find(":\t");
      if (line.starts_with(" ") && colon != std::string::npos) {
        if (auto at = hexNumber(trimmed(line.substr(0, colon))))
          listing.instructions[*at] = trimmed(line.substr(colon + 2));
      } else if (line.ends_with(">:")) {
        // Only the address before the first space is kept, since functions are looked up by where
        // they start.
        if (auto at = hexNumber(line.substr(0, line.find(' ')))) listing.functions.insert(*at);
      }
    }
    return listings_.emplace(program, std::move(listing)).first->second;
  }

  // ADDRESS SIZE TYPE NAME, or ADDRESS TYPE NAME for a symbol of no given size; only
  // functions (T, t, W, i) count, each name without its version.
  static std::map<std::uint64_t, Symbol> readExports(const std::string& library) {
    std::map<std::uint64_t, Symbol> found;
    const std::optional<std::string> out = capture({"nm", "-D", "-S", "--defined-only", library});
    std::istringstream in(out.value_or(""));
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::vector<std::string> word;
      for (std::string w; words >> w;) word.push_back(w);
      // An empty size is put in second place, so the type is at word[2] and the name at word[3]
      // for both forms of the line.
      if (word.size() == 3) word.insert(word.begin() + 1, "");
      if (word.size() != 4 || word[2].size() != 1 ||
          std::string("TtWi").find(word[2][0]) == std::string::npos)
        continue;
      const auto address = hexNumber(word[0]);
      if (!address) continue;
      // Cuts at the first @, so "write@@GLIBC_2.2.5" becomes "write"; a name without @ is kept
      // whole, as substr takes npos for the rest.
      const std::string name = word[3].substr(0, word[3].find('@'));
      Symbol& symbol = found[*address];
      // Several names can share one address: the first fills the empty symbol, and each later one
      // must beat it in better.
      symbol.name = symbol.name.empty() ? name : better(symbol.name, name);
      // Of the sizes given for one address the largest counts, so the range check in exportedName
      // does not turn down a call that the longest symbol holds.
      if (auto size = hexNumber(word[1]); size && (!symbol.size || *size > *symbol.size))
        symbol.size = size;
    }
    return found;
  }

  std::map<std::string, Listing> listings_;
  std::map<std::string, std::map<std::uint64_t, Symbol>> exports_;
  std::map<std::string, std::vector<std::string>> sources_;
};

// The log: one answer a line, its fields separated by tabs, its first field the question:
//   line PROGRAM ADDRESS ANSWER
//   before PROGRAM ADDRESS [INSTRUCTION-ADDRESS TEXT]
//   function PROGRAM ADDRESS [INSTRUCTION-ADDRESS TEXT]   (one line per instruction)
//   exported LIBRARY ADDRESS [NAME [SIZE]]
//   code FILE N [TEXT]
// A question with no answer has its line without the answer's fields.
class Recording : public Tools {
 public:
  // Keeps references only: both the tools and the log must outlive this object.
  Recording(Tools& tools, std::string& log) : tools_(tools), log_(log) {}

  std::map<std::uint64_t, std::string> lines(const std::string& program,
                                             const std::vector<std::uint64_t>& addresses) override {
    auto found = tools_.lines(program, addresses);
    for (const auto& [a, answer] : found) write({"line", program, hex(a), answer});
    return found;
  }
  std::optional<Instruction> before(const std::string& program, std::uint64_t address) override {
    auto found = tools_.before(program, address);
    // A question without an answer is logged too, so that a replay can tell "there is none" from
    // "never asked".
    if (found)
      write({"before", program, hex(address), hex(found->address), found->text});
    else
      write({"before", program, hex(address)});
    return found;
  }
  std::vector<Instruction> function(const std::string& program, std::uint64_t address) override {
    auto found = tools_.function(program, address);
    if (found.empty()) write({"function", program, hex(address)});
    // Each line repeats the question before its instruction; Recorded gathers them under that key
    // in the order of the log.
    for (const Instruction& i : found)
      write({"function", program, hex(address), hex(i.address), i.text});
    return found;
  }
  std::optional<Symbol> exported(const std::string& library, std::uint64_t address) override {
    auto found = tools_.exported(library, address);
    if (!found)
      write({"exported", library, hex(address)});
    else if (!found->size)
      write({"exported", library, hex(address), found->name});
    else
      write({"exported", library, hex(address), found->name, hex(*found->size)});
    return found;
  }
  std::optional<std::string> code(const std::string& file, int n) override {
    auto found = tools_.code(file, n);
    if (found)
      write({"code", file, std::to_string(n), *found});
    else
      write({"code", file, std::to_string(n)});
    return found;
  }

 private:
  void write(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : "\t") + w;
    // The same question often comes up for many calls of a trace, and its line goes into the log
    // once. Only lines written by this object are known here, not what the log already held.
    if (written_.insert(line).second) log_ += line + "\n";
  }
  Tools& tools_;
  std::string& log_;
  std::set<std::string> written_;
};

// Answers from the text of a log alone and runs no tool. The log is read completely in the
// constructor, but unanswered is kept by reference and must outlive the object.
class Recorded : public Tools {
 public:
  Recorded(const std::string& log, std::vector<std::string>& unanswered) : unanswered_(unanswered) {
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      const std::vector<std::string> f = fields(line, '\t');
      if (f.size() < 3) continue;
      const std::string key = f[0] + "\t" + f[1] + "\t" + f[2];
      // The key is noted whether or not an answer follows it, which is how a question known to
      // have no answer differs from a missing one.
      answered_.insert(key);
      if (f[0] == "line" && f.size() == 4) lines_[key] = f[3];
      if ((f[0] == "before" || f[0] == "function") && f.size() == 5) {
        if (auto at = hexNumber(f[3])) instructions_[key].push_back({*at, f[4]});
      }
      if (f[0] == "exported" && f.size() >= 4) {
        Symbol symbol{.name = f[3]};
        if (f.size() == 5) symbol.size = hexNumber(f[4]);
        symbols_[key] = symbol;
      }
      if (f[0] == "code" && f.size() >= 4) {
        std::string text = f[3];
        // Source text may itself contain tabs, which split it into more fields; they are joined
        // again here. Fields "a" and "b" after the line number become one text with the tab
        // between them.
        for (std::size_t i = 4; i < f.size(); i++) text += "\t" + f[i];
        code_[key] = text;
      }
    }
  }

  std::map<std::uint64_t, std::string> lines(const std::string& program,
                                             const std::vector<std::uint64_t>& addresses) override {
    std::map<std::uint64_t, std::string> found;
    for (std::uint64_t a : addresses) {
      const std::string key = ask("line", program, hex(a));
      if (lines_.contains(key)) found[a] = lines_[key];
    }
    return found;
  }
  std::optional<Instruction> before(const std::string& program, std::uint64_t address) override {
    const std::string key = ask("before", program, hex(address));
    if (!instructions_.contains(key)) return std::nullopt;
    // A before line carries one instruction, and the question word is part of the key, so
    // instructions of a function question at the same address are not mixed in.
    return instructions_[key].front();
  }
  std::vector<Instruction> function(const std::string& program, std::uint64_t address) override {
    const std::string key = ask("function", program, hex(address));
    return instructions_.contains(key) ? instructions_[key] : std::vector<Instruction>{};
  }
  std::optional<Symbol> exported(const std::string& library, std::uint64_t address) override {
    const std::string key = ask("exported", library, hex(address));
    if (!symbols_.contains(key)) return std::nullopt;
    return symbols_[key];
  }
  std::optional<std::string> code(const std::string& file, int n) override {
    const std::string key = ask("code", file, std::to_string(n));
    if (!code_.contains(key)) return std::nullopt;
    return code_[key];
  }

 private:
  // Builds the key as the constructor does and adds it to unanswered_ if the log lacks it. The
  // caller then answers as if there were none, so the run goes on and the list shows what to
  // record; a question asked twice is listed twice.
  std::string ask(const std::string& question, const std::string& of, const std::string& what) {
    std::string key = question + "\t" + of + "\t" + what;
    if (!answered_.contains(key)) unanswered_.push_back(key);
    return key;
  }
  std::vector<std::string>& unanswered_;
  std::set<std::string> answered_;
  std::map<std::string, std::string> lines_, code_;
  std::map<std::string, std::vector<Instruction>> instructions_;
  std::map<std::string, Symbol> symbols_;
};

bool isLibrary(const std::string& file) {
  // "libc.so.6", "ld-linux-x86-64.so.2", "libasan.so.8.0.0"
  const std::size_t so = file.rfind(".so");
  if (so == std::string::npos) return false;
  // Only digits and dots may follow, so a name like "app.sock" is not taken for a library although
  // it contains ".so".
  for (std::size_t i = so + 3; i < file.size(); i++)
    if (!(std::isdigit(static_cast<unsigned char>(file[i])) || file[i] == '.')) return false;
  return file.find('/', so) == std::string::npos;
}

// The target of a call or jump, as objdump names it after the instruction: "write@plt",
// "sendMessages(int, bool)+0x40", "__libc_start_main@GLIBC_2.34"; "" for none.
std::string targetOf(const std::string& instruction) {
  // The first opening and the last closing bracket enclose the whole name, template arguments
  // included: "call 1430 <f<int>(int)>" gives "f<int>(int)".
  const std::size_t open = instruction.find('<'), close = instruction.rfind('>');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  return instruction.substr(open + 1, close - open - 1);
}

// Whether the target is a function of a library, reached through the program's table of
// them (write@plt, or a call through the table: __libc_start_main@GLIBC_2.34).
bool inLibrary(const std::string& target) { return target.find('@') != std::string::npos; }

std::optional<std::uint64_t> targetAddress(const std::string& instruction) {
  // "call   1430 <sendMessages(...)>"
  std::istringstream words(instruction);
  std::string op, at;
  words >> op >> at;
  return hexNumber(at);
}

// The word must end where the text does or at a space: "jmp" matches "jmp 1040 <write@plt>" but
// not "jmpq 1040 <write@plt>".
bool startsWord(const std::string& text, std::string_view word) {
  return text.starts_with(word) && (text.size() == word.size() || text[word.size()] == ' ');
}

// "basics/greeter.cpp:16", and its parts.
struct Where {
  std::string file;
  std::string line;  // digits, or "?" / "0" where addr2line knows none
};
Where whereOf(std::string answer) {
  // addr2line may add this after the line number: "greeter.cpp:16 (discriminator 2)" has to give
  // the line "16", or known would reject it.
  const std::size_t discriminator = answer.find(" (discriminator");
  if (discriminator != std::string::npos) answer.resize(discriminator);
  // The last colon separates the line number, so a colon in the path stays with the file.
  const std::size_t colon = answer.rfind(':');
  if (colon == std::string::npos) return {answer, ""};
  return {answer.substr(0, colon), answer.substr(colon + 1)};
}
// Must hold before the line is given to std::stoi, which throws on text such as "?".
bool known(const Where& where) {
  return !where.line.empty() && where.line != "0" &&
         std::all_of(where.line.begin(), where.line.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

// The bare name of the function an instruction calls or jumps to: the offset goes first, then the
// version or "@plt", then the parameters. "call 1430 <sendMessages(int, bool)+0x40>" gives
// "sendMessages", and an instruction without a target gives "".
std::string calleeName(const std::string& instruction) {
  std::string name = targetOf(instruction);
  const std::size_t plus = name.rfind("+0x");
  if (plus != std::string::npos) name.resize(plus);
  name = name.substr(0, name.find('@'));
  // A C++ function's parameters ("sendMessages(int, ...)"); a C name has none.
  int depth = 0;
  // Only a parenthesis outside template arguments starts the parameters: "f<void (*)(int)>(int)"
  // is cut to "f<void (*)(int)>", as depth is 1 at the inner ones.
  for (std::size_t i = 0; i < name.size(); i++) {
    if (name[i] == '<') depth++;
    if (name[i] == '>') depth--;
    if (name[i] == '(' && depth == 0) return name.substr(0, i);
  }
  return name;
}

std::unique_ptr<Tools> systemTools() { return std::make_unique<System>(); }
std::unique_ptr<Tools> recordingTools(Tools& tools, std::string& log) {
  return std::make_unique<Recording>(tools, log);
}
std::unique_ptr<Tools> recordedTools(const std::string& log, std::vector<std::string>& unanswered) {
  return std::make_unique<Recorded>(log, unanswered);
}

// The result is keyed by index into trace.lines. Lines without a stack trace have no entry, nor do
// those for which neither a source line nor a function name is found.
std::map<std::size_t, Site> findSites(const Trace& trace, const SiteOptions& options,
                                      Tools& tools) {
  auto inPrograms = [&](const std::string& file) {
    return std::any_of(options.programs.begin(), options.programs.end(),
                       [&](const std::string& dir) { return file.starts_with(dir); });
  };
  // Removes exactly the text of options.source: with "/src/" the file "/src/a.cpp" shows as
  // "a.cpp", while a source without its last slash would leave "/a.cpp".
  auto shortName = [&](const std::string& file) {
    return !options.source.empty() && file.starts_with(options.source)
               ? file.substr(options.source.size())
               : file;
  };
  // The exported name of a library frame: only when the library exports a function that
  // starts where the frame's symbol does and is long enough to hold the call. The address
  // is where the call returns to, the instruction after it: the end of a function whose
  // last instruction is a call that never returns (exit's).
  auto exportedName = [&](const Frame& frame) -> std::string {
    // The symbol starts at the address less the offset, and an offset above the address would wrap
    // around.
    if (!frame.offset || *frame.offset == 0 || frame.address < *frame.offset) return "";
    const auto symbol = tools.exported(frame.file, frame.address - *frame.offset);
    // One is taken off the offset to land in the call itself. For a size of 0x20, a return at
    // offset 0x20 is still inside (0x1f), and one at 0x21 is not.
    if (!symbol || (symbol->size && *frame.offset - 1 >= *symbol->size)) return "";
    return symbol->name;
  };

  // The innermost frame in the programs, of each line that has a stack trace.
  std::map<std::size_t, std::size_t> programFrame;
  std::map<std::string, std::vector<std::uint64_t>> asked;
  for (std::size_t i = 0; i < trace.lines.size(); i++) {
    const std::vector<Frame>& frames = trace.lines[i].frames;
    // Frames run from the innermost outwards, so the first match is the program's code nearest to
    // the system call. An address of 0 is passed over because 1 is subtracted from it below.
    for (std::size_t k = 0; k < frames.size(); k++)
      if (inPrograms(frames[k].file) && frames[k].address > 0) {
        programFrame[i] = k;
        // The frame's address is where the call returns to, which may already belong to the next
        // source line; one byte less lies within the call instruction.
        asked[frames[k].file].push_back(frames[k].address - 1);
        break;
      }
  }
  std::map<std::string, std::map<std::uint64_t, std::string>> answers;
  for (auto& [program, addresses] : asked) {
    // A call in a loop brings the same address many times. Sorted and made unique, the addresses
    // of a program need a single addr2line run.
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    answers[program] = tools.lines(program, addresses);
  }

  std::map<std::size_t, Site> sites;
  std::map<std::string, Site> lastCreate;  // each thread's last call from pthread_create
  for (std::size_t i = 0; i < trace.lines.size(); i++) {
    const Line& line = trace.lines[i];
    if (line.frames.empty()) continue;
    const std::string call = callName(trace.callAt(i));
    const auto found = programFrame.find(i);
    if (found == programFrame.end()) {
      // A clone3 with no program frame borrows the site of the same thread's last call made from
      // pthread_create.
      if (call == "clone3" && lastCreate.contains(line.pid)) {
        Site site = lastCreate[line.pid];
        site.notes.push_back(
            "(clone3's own stack trace ends inside the C library: this is the line of the call "
            "pthread_create made just before it)");
        sites[i] = site;
        // Used up, so a later clone3 of this thread needs a new call from pthread_create and does
        // not repeat an old line.
        lastCreate.erase(line.pid);
        continue;
      }
      std::string command;
      for (const Frame& frame : line.frames)
        if (!isLibrary(frame.file)) {
          // For "/usr/bin/bash" this is "bash"; without a slash rfind gives npos, and adding 1
          // wraps to 0, which keeps the whole name.
          command = frame.file.substr(frame.file.rfind('/') + 1);
          break;
        }
      sites[i].text = command.empty() ? "(its stack trace ends inside a library: no line)"
                                      : "from " + command + " (not one of the programs: no line)";
      continue;
    }
    const std::size_t k = found->second;
    const Frame& frame = line.frames[k];
    // Must subtract the same 1 as when the addresses were gathered, or the lookup would find
    // nothing and insert an empty answer.
    Where where = whereOf(answers[frame.file][frame.address - 1]);
    // Here the return address is passed unchanged, because before already steps back to the
    // instruction that starts below it.
    const std::optional<Instruction> made = tools.before(frame.file, frame.address);
    const std::string target =
        made && startsWord(made->text, "call") ? targetOf(made->text) : std::string();
    std::string function;
    if (inLibrary(target)) function = calleeName(made->text);
    // The frame just inside the program's one is the library function it called. Its name serves
    // when the call instruction gives none, as for a call through a register.
    const std::string above = k > 0 ? exportedName(line.frames[k - 1]) : "";
    if (function.empty()) function = above;
    Site site;
    // Frame k is the innermost of the program, so if it called another program function, that
    // function is no longer on the stack.
    if (!target.empty() && !inLibrary(target) && k > 0) {
      // A function of the program called here has no frame: it jumped to the library
      // function at its end. Its jump names the line.
      std::vector<Instruction> jumps;
      if (auto start = targetAddress(made->text))
        for (const Instruction& j : tools.function(frame.file, *start))
          if (startsWord(j.text, "jmp") && inLibrary(targetOf(j.text))) jumps.push_back(j);
      // With several jumps, only those to the function seen above or to the system call itself
      // stay; a lone jump stays whatever its name. If not exactly one is left, the choice is
      // unclear and the site remains at the call's line.
      std::erase_if(jumps, [&](const Instruction& j) {
        const std::string name = calleeName(j.text);
        return jumps.size() > 1 && name != above && name != call;
      });
      if (jumps.size() == 1) {
        // Taken before where is replaced by the jump's line, since the note has to name the line
        // of the caller.
        const std::string caller = shortName(where.file) + ":" + where.line;
        // The address of the jump itself, not a return address, so nothing is subtracted.
        const auto jumped = tools.lines(frame.file, {jumps[0].address});
        if (jumped.contains(jumps[0].address)) {
          where = whereOf(jumped.at(jumps[0].address));
          function = calleeName(jumps[0].text);
          site.notes.push_back(
              "(a tail call: " + calleeName(made->text) + " ends by jumping to " + function +
              ", so its frame is not on the stack, which named the line that called it, " + caller +
              ")");
        }
      }
    }
    const std::optional<std::string> code =
        known(where) ? tools.code(where.file, std::stoi(where.line)) : std::nullopt;
    // An empty source line says nothing to the reader, so it is treated like one that could not be
    // found.
    if (!code || code->empty()) {
      // No line of the program: the C library's own code around main.
      const bool atExit =
          std::any_of(line.frames.begin(), line.frames.begin() + static_cast<long>(k),
                      [&](const Frame& f) { return exportedName(f) == "exit"; });
      if (atExit)
        site.text = "from exit, after main returned";
      else if (!function.empty())
        site.text = "from " + function;
      else
        continue;
      sites[i] = site;
      continue;
    }
    std::string text = function.empty() ? "from" : "from " + function;
    // The compiler turns a printf of a constant line into a puts (and an fprintf into an
    // fwrite or fputs): the line shows the printf.
    static const std::map<std::string, std::string> madeOf = {{"puts", "a puts"},
                                                              {"fputs", "an fputs"},
                                                              {"fwrite", "an fwrite"},
                                                              {"putchar", "a putchar"}};
    // The note is added only when the line has a printf and does not itself call the function
    // found. A printf("hi\n") seen as puts gets it, while a line that contains "puts(" does not.
    if (madeOf.contains(function) && code->find("printf") != std::string::npos &&
        code->find(function + "(") == std::string::npos)
      text += " (this " +
              std::string(code->find("fprintf") != std::string::npos ? "fprintf" : "printf") +
              ", which the compiler made " + madeOf.at(function) + ")";
    // Gives "from write, a.cpp:16: " and the code, or "from a.cpp:16: " and the code where no
    // function is known.
    site.text = text + (function.empty() ? " " : ", ") + shortName(where.file) + ":" + where.line +
                ": " + *code;
    // Kept with its finished text for a clone3 that follows in this thread; each further call from
    // pthread_create replaces it.
    if (function == "pthread_create") lastCreate[line.pid] = site;
    sites[i] = site;
  }
  return sites;
}

}  // namespace trace
