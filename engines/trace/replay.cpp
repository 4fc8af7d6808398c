#include "replay.h"

#include <string_view>

namespace trace {

namespace {

bool holds(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// The access mode an open asks for.
std::string openedMode(std::string_view args) {
  if (holds(args, "O_RDWR")) return "rw";
  if (holds(args, "O_WRONLY")) return "w";
  return "r";
}

}  // namespace

std::string listing(const Table& table) {
  std::string out;
  for (const auto& [n, d] : table) {
    if (!out.empty()) out += ", ";
    out += std::to_string(n) + " " + d.object;
    if (!d.mode.empty()) out += " " + d.mode;
  }
  return out.empty() ? "none" : out;
}

Replay::Replay(const Trace& trace, const Table& first) : first_(first) {
  for (std::size_t i = 0; i < trace.lines.size(); i++) {
    const Line& line = trace.lines[i];
    if (line.pid.empty()) continue;
    if (root_.empty()) {
      root_ = line.pid;
      owner_[root_] = root_;
      tables_[root_] = first;
      processes_.push_back(root_);
    }
    if (line.part == Part::Start) continue;  // applied where it returns
    const std::size_t began = trace.began[i];
    const std::string& call = trace.whole[began];
    if (owner_.contains(line.pid))
      apply(line.pid, call, began);
    else
      waiting_[line.pid].emplace_back(call, began);
  }
}

// Applies the call that began on `line` to the table of its process `pid`.
void Replay::apply(const std::string& pid, const std::string& call, std::size_t line) {
  Table& table = tableOf(pid);
  Step step{.line = line, .pid = pid, .call = call};
  const std::string name = callName(call);
  const std::string_view args =
      name.size() < call.size() ? std::string_view(call).substr(name.size() + 1) : "";
  // What strace names the first descriptor is what the kernel holds: where the table
  // holds something else (a descriptor it was never told of), strace is right.
  if (auto first = namedAt(args, 0)) {
    const auto it = table.find(first->number);
    if (it == table.end() || it->second.object != first->object) {
      step.disagreed = it == table.end() ? "" : it->second.object;
      table[first->number] = {.object = first->object};
    }
  }
  step.before = table;
  bool changed = false;
  if (!failed(call)) {
    changed = true;
    const long result = resultNumber(call);
    if (name == "open" || name == "openat" || name == "creat") {
      // The descriptor it returns: ") = 3<notes.txt>".
      const std::size_t at = resultAt(call);
      if (auto opened = at == std::string::npos ? std::nullopt : namedAt(call, at))
        table[opened->number] = {.object = opened->object,
                                 .mode = openedMode(args),
                                 .closeOnExec = holds(call, "O_CLOEXEC")};
    } else if (name == "pipe" || name == "pipe2") {
      // "[3<pipe:[4711]>, 4<pipe:[4711]>], 0": the reading end, then the writing end.
      const bool exec = holds(args, "O_CLOEXEC");
      if (auto readEnd = namedAt(args, 1)) {
        table[readEnd->number] = {.object = readEnd->object, .mode = "r", .closeOnExec = exec};
        if (auto writeEnd = namedAt(args, readEnd->end + 2))
          table[writeEnd->number] = {.object = writeEnd->object, .mode = "w", .closeOnExec = exec};
      }
    } else if (name == "socketpair") {
      // "AF_UNIX, SOCK_STREAM, 0, [3<socket:[1]>, 4<socket:[2]>]": two sockets, each both ways.
      const bool exec = holds(args, "SOCK_CLOEXEC");
      const std::size_t open = args.find('[');
      if (auto one = open == std::string_view::npos ? std::nullopt : namedAt(args, open + 1)) {
        table[one->number] = {.object = one->object, .mode = "rw", .closeOnExec = exec};
        if (auto other = namedAt(args, one->end + 2))
          table[other->number] = {.object = other->object, .mode = "rw", .closeOnExec = exec};
      }
    } else if (auto from = namedAt(args, 0);
               from && (name == "dup" || name == "dup2" || name == "dup3" || name == "fcntl")) {
      const auto source = table.find(from->number);
      const int to = static_cast<int>(result);
      // A copy is a new descriptor for the same open file; only dup3 and F_DUPFD_CLOEXEC
      // mark it close-on-exec, whatever the original's mark.
      auto copy = [&](bool exec) {
        if (source != table.end()) table[to] = {source->second.object, source->second.mode, exec};
      };
      if (name == "dup") {
        copy(false);
      } else if (name == "dup2" || name == "dup3") {
        if (from->number != to)
          copy(holds(args, "O_CLOEXEC"));
        else
          changed = false;  // dup2 onto itself changes nothing
      } else if (holds(args, "F_DUPFD")) {
        copy(holds(args, "F_DUPFD_CLOEXEC"));
      } else if (holds(args, "F_SETFD")) {
        if (source != table.end()) source->second.closeOnExec = holds(args, "FD_CLOEXEC");
        changed = false;  // the mark is not shown
      } else {
        changed = false;
      }
    } else if (auto closed = namedAt(args, 0); closed && name == "close") {
      table.erase(closed->number);
    } else if (isFork(name) && result > 0) {
      const std::string child = std::to_string(result);
      step.child = child;
      step.shares = holds(call, "CLONE_FILES");
      if (step.shares) {
        owner_[child] = owner_.at(pid);
      } else {
        owner_[child] = child;
        tables_[child] = table;  // a copy, with the same marks
      }
      if (!holds(call, "CLONE_THREAD")) processes_.push_back(child);
      step.childTable = tableOf(child);
      step.after = tableOf(pid);
      steps_.push_back(std::move(step));
      // The child's calls that returned before this clone did, on its new table.
      const auto waiting = waiting_.find(child);
      if (waiting != waiting_.end()) {
        const auto calls = std::move(waiting->second);
        waiting_.erase(waiting);
        for (const auto& [text, at] : calls) apply(child, text, at);
      }
      return;
    } else if (name == "execve") {
      std::erase_if(table, [](const auto& entry) { return entry.second.closeOnExec; });
    } else {
      changed = false;
    }
  }
  step.changed = changed;
  step.after = tableOf(pid);
  steps_.push_back(std::move(step));
}

}  // namespace trace
