#include "view.h"

#include <regex>
#include <vector>

namespace trace {

namespace {

// The calls that may wait for another process, whose halves stay apart when something
// shown comes between them.
const std::set<std::string> waits = {"read",   "readv",    "write",   "writev", "wait4",
                                     "waitid", "recvfrom", "recvmsg", "sendto", "sendmsg",
                                     "accept", "accept4",  "connect", "poll",   "ppoll",
                                     "select", "pselect6", "pause",   "futex"};

// The text with the working directory left out of every path, since the commands run
// there: "/DIR/animals" is "animals", AT_FDCWD</DIR> is AT_FDCWD; and with strace's
// padding of the result to a column taken out, since without the paths it lines up
// nothing.
std::string relative(std::string text, const std::string& dir) {
  if (!dir.empty()) {
    text = replaceAll(text, "AT_FDCWD<" + dir + ">", "AT_FDCWD");
    text = replaceAll(text, "<" + dir + ">", "<.>");
    text = replaceAll(text, dir + "/", "");
  }
  static const std::regex padded(R"(\)  +=)"), unfinished(R"( +<unfinished \.\.\.>$)");
  text = std::regex_replace(text, padded, ") =", std::regex_constants::format_first_only);
  return std::regex_replace(text, unfinished, " <unfinished ...>");
}

// A row of the view: whose it is, and its text.
struct Row {
  std::string pid;
  std::string text;
};

// A text cut into pieces of at most `width` characters, after a blank where one is near
// the end of a piece; the later pieces are indented.
std::vector<std::string> pieces(std::string text, std::size_t width) {
  std::vector<std::string> out;
  while (text.size() > width) {
    std::size_t cut = width;
    for (std::size_t k = width; k > width / 2; k--)
      if (text[k - 1] == ' ') {
        cut = k;
        break;
      }
    out.push_back(text.substr(0, cut));
    text = "      " + text.substr(cut);
  }
  out.push_back(text);
  return out;
}

}  // namespace

std::string workingDirectory(const Trace& trace) {
  for (const Line& line : trace.lines) {
    const std::size_t at = line.text.find("AT_FDCWD<");
    if (at == std::string::npos) continue;
    const std::size_t end = line.text.find('>', at);
    if (end != std::string::npos) return line.text.substr(at + 9, end - at - 9);
  }
  return "";
}

std::string view(const Trace& trace, const Replay& replay, const std::map<std::size_t, Site>& sites,
                 const ViewOptions& options) {
  const std::string dir = workingDirectory(trace);
  const std::size_t n = trace.lines.size();

  // What the replay saw at each call, by the line where it began.
  std::map<std::size_t, const Step*> stepAt;
  for (const Step& step : replay.steps()) stepAt[step.line] = &step;

  // The processes of the programs: each from its execve of ./NAME, and every child a
  // program starts, from its first call. The latest execve of each process, to leave out
  // the failed tries of a PATH search before it.
  std::map<std::string, std::size_t> program;
  std::map<std::string, std::size_t> lastExec;
  std::set<std::string> threadIds;  // the addresses clone3 gave for the new threads' ids
  static const std::regex tidAt(R"(child_tid=(0x[0-9a-f]+))");
  for (std::size_t i = 0; i < n; i++) {
    if (trace.lines[i].part == Part::Start) continue;
    const std::size_t began = trace.began[i];
    const std::string& call = trace.whole[began];
    const std::string& pid = trace.lines[i].pid;
    if (call.starts_with("execve(")) lastExec[pid] = began;
    if (call.starts_with("execve(\"./") && resultOf(call) == "0" && !program.contains(pid))
      program[pid] = began;
    std::smatch m;
    if (call.starts_with("clone3(") && std::regex_search(call, m, tidAt)) threadIds.insert(m[1]);
  }
  // The children of the program's processes are its own too, from their start: the steps
  // come in the order they happened, so a child's own forks come after its start.
  for (const Step& step : replay.steps())
    if (!step.child.empty() && program.contains(step.pid) && step.line >= program[step.pid])
      program[step.child] = 0;
  auto mine = [&](const std::string& pid, std::size_t began) {
    const auto it = program.find(pid);
    return it != program.end() && began >= it->second;
  };

  static const std::regex loaderFile(
      R"re(^openat\(.*"[^"]*(/etc/ld\.so\.[a-z]+|\.so(\.[0-9]+)*)")re");
  static const std::regex loaderDescriptor(
      R"re([0-9]+<[^>]*(/etc/ld\.so\.[a-z]+|\.so(\.[0-9]+)*)>)re");
  auto hidden = [&](const std::string& call, const std::string& pid, std::size_t began) {
    if (call.starts_with("+++ exited")) return true;
    const std::string name = callName(call);
    if (!call.starts_with("--- ") && !call.starts_with("+++ ") && !options.shown.contains(name))
      return true;
    if (std::regex_search(call, loaderFile) || std::regex_search(call, loaderDescriptor))
      return true;
    if (name == "execve" && failed(call) && began < lastExec[pid]) return true;
    if (name == "futex") {
      // "futex(0x7f..., FUTEX_WAIT_BITSET|..., TID, ...)": the word where the kernel keeps
      // the thread's id.
      const std::string address =
          call.substr(6, call.find(',') == std::string::npos ? 0 : call.find(',') - 6);
      if (!threadIds.contains(address) || call.find("FUTEX_WAIT") == std::string::npos) return true;
    }
    return false;
  };
  // Which of the shell's calls show: its kills, and the forks that started a program.
  auto shellShows = [&](const std::string& call) {
    const std::string name = callName(call);
    if (name == "kill") return options.shellCalls.contains("kill");
    if (isFork(name) && options.shellCalls.contains("clone") &&
        call.find("CLONE_THREAD") == std::string::npos)
      return program.contains(std::to_string(resultNumber(call)));
    return false;
  };

  std::vector<Row> rows;
  auto emit = [&](const std::string& pid, const std::string& text) { rows.push_back({pid, text}); };
  // What follows a call: its line of code, with the library function named only when it
  // is not the call's own wrapper (close, wait4), and the table the call changed.
  auto notes = [&](std::size_t began, const std::string& pid) {
    if (!mine(pid, began)) return;
    const std::size_t ended = trace.ended[began];
    const auto site = ended == Trace::none ? sites.end() : sites.find(ended);
    if (site != sites.end()) {
      std::string text = site->second.text;
      const std::string own = "from " + callName(trace.whole[began]) + ", ";
      if (text.starts_with(own)) text = "from " + text.substr(own.size());
      emit(pid, "        " + text);
      for (const std::string& note : site->second.notes) emit(pid, "        " + note);
    }
    const auto step = stepAt.find(began);
    if (step == stepAt.end()) return;
    const Step& s = *step->second;
    if (!s.child.empty() && !s.shares)
      emit(s.child, "    fds " + relative(s.child + ": " + listing(s.childTable), dir));
    else if (s.changed)
      emit(s.pid, "    fds " + relative(s.pid + ": " + listing(s.after), dir));
  };
  auto show = [&](const std::string& pid, std::size_t began, const std::string& text) {
    emit(pid, "    " + pid + " " + relative(text, dir));
    notes(began, pid);
  };

  std::string left;                   // the first program process: the left lane
  std::optional<Row> pending;         // the start of a call that waits, not yet shown
  std::size_t waiting = Trace::none;  // where that call began
  auto finishPending = [&] {
    if (pending) rows.push_back(*pending);
    pending.reset();
  };
  for (std::size_t i = 0; i < n; i++) {
    const Line& line = trace.lines[i];
    const std::size_t began = trace.began[i];
    const std::string& call = trace.whole[began];
    const bool ours = mine(line.pid, began);
    if (!ours && !shellShows(call)) continue;
    if (ours && hidden(call, line.pid, began)) continue;
    const std::string who = ours ? "" : "   (the shell)";
    if (ours && left.empty()) left = line.pid;
    if (!waits.contains(callName(call))) {
      if (line.part != Part::End) {
        finishPending();
        show(line.pid, began, call + who);
      }
      continue;
    }
    if (line.part == Part::Start) {
      finishPending();
      pending = Row{line.pid, "    " + line.pid + " " + relative(line.text, dir) + who};
      waiting = began;
      continue;
    }
    if (line.part == Part::End && pending && waiting == began) {
      pending.reset();
      show(line.pid, began, call + who);
      continue;
    }
    finishPending();
    show(line.pid, began, line.text + who);
  }
  finishPending();

  std::string out;
  if (options.width == 0) {
    for (const Row& row : rows) out += row.text + "\n";
    return out;
  }
  const std::size_t lane = static_cast<std::size_t>(options.width - 3) / 2;
  for (const Row& row : rows) {
    std::string text = row.text;
    if (text.starts_with("    ")) text.erase(0, 4);
    for (const std::string& piece : pieces(text, lane)) {
      std::string padded =
          piece.size() < lane ? piece + std::string(lane - piece.size(), ' ') : piece;
      if (row.pid == left)
        out += padded + " |\n";
      else
        out += std::string(lane, ' ') + " | " + piece + "\n";
    }
  }
  return out;
}

}  // namespace trace
