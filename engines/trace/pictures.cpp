/*
 * Finds the descriptor table of each process at one moment of a replayed run, and draws such
 * tables as Graphviz text. derive follows the replay's steps one process at a time, starting with
 * the root and queueing the children it sees forked, until each has a moment; a process without
 * one, or a step that disagrees with the table, ends it with an error. Its Facts give every
 * process the same number of descriptor slots, and draw counts on that when it indexes them. draw
 * first gives each object a node and a title, then writes the processes, the objects, the legend
 * and the edges, which refer to those names.
 */
#include "pictures.h"

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <set>

namespace trace {

namespace {

// The program an execve starts, as its argument zero names it: execve("/usr/bin/sort",
// ["sort"], ...) starts sort.
std::string started(const std::string& call) {
  // In ["sort", the name starts two characters after the bracket and ends before the next quote.
  // Without a closing quote the rest of the call is taken, and without an argument list the name
  // is empty.
  const std::size_t open = call.find("[\"");
  if (open == std::string::npos) return "";
  const std::size_t close = call.find('"', open + 2);
  return call.substr(open + 2, close == std::string::npos ? std::string::npos : close - open - 2);
}

}  // namespace

// Each process is walked from the table it started with, and the first call that fits a rule below
// fixes its moment. Calls after that are not examined, so a disagreement there raises no error.
Derived derive(const Replay& replay, const std::string& program, const std::string& dir,
               Moment when) {
  Derived out;
  const std::string& root = replay.root();
  auto shortName = [&](const std::string& object) {
    // With dir "/w", "/w/a.txt" becomes "a.txt". The slash in the test keeps "/work/a.txt" whole,
    // and an empty dir shortens nothing.
    return !dir.empty() && object.starts_with(dir + "/") ? object.substr(dir.size() + 1) : object;
  };
  std::map<std::string, std::vector<const Step*>> stepsOf;
  // The steps of different processes are interleaved in the trace; sorting them by process keeps
  // the order of calls within each.
  for (const Step& step : replay.steps()) stepsOf[step.pid].push_back(&step);

  std::vector<std::string> order = {root};  // the processes, in the order they started
  std::map<std::string, Table> start = {{root, replay.first()}};
  std::map<std::string, std::pair<std::string, Table>> at;  // each process's moment and table
  std::map<std::string, int> children;
  int top = 4;  // the highest descriptor any table held, at least 4
  auto reach = [&](const Table& table) {
    // The table is ordered by number, so its last key is the highest descriptor. Tables with 0 to
    // 2 leave top at 4; one that holds 7 raises it to 7 for all processes.
    if (!table.empty()) top = std::max(top, table.rbegin()->first);
  };
  // order grows while this loop runs, as forks are found. That is why it goes by index, and why
  // pid is a copy: push_back may move the strings.
  for (std::size_t r = 0; r < order.size(); r++) {
    const std::string pid = order[r];
    Table table = start[pid];
    reach(table);
    std::optional<std::pair<std::string, Table>> moment;
    bool duped = false;
    // In the earlier picture a child is taken as it starts. With the moment set, the loop over its
    // steps does not run at all.
    if (when == Moment::Before && pid != root) moment = {"just after fork", table};
    const std::vector<const Step*>& steps = stepsOf[pid];
    for (std::size_t i = 0; !moment && i < steps.size(); i++) {
      const Step& s = *steps[i];
      const std::string name = callName(s.call);
      // The program's first call is its own execve: it starts there.
      if (pid == root && i == 0 && name == "execve") continue;
      if (s.disagreed) {
        // name.size() + 1 skips the name and its parenthesis: in read(3<...> it is 5, where the 3
        // stands. The message shows -1 when no descriptor can be read there.
        const auto named = namedAt(s.call, name.size() + 1);
        out.error = "the trace names descriptor " + std::to_string(named ? named->number : -1) +
                    " " + (named ? shortName(named->object) : "") + " in " +
                    s.call.substr(0, s.call.find(')') + 1) + " of process " + pid +
                    ", where the table holds " +
                    (s.disagreed->empty() ? "nothing" : shortName(*s.disagreed));
        return out;
      }
      if (name == "read" || name == "write") {
        const auto named = namedAt(s.call, name.size() + 1);
        // Reads and writes on files and terminals are passed over, so a program loading its input
        // does not end the search early.
        if (named && (named->object.starts_with("pipe:") || named->object.starts_with("socket:"))) {
          moment = {"just before " + name + "(" + std::to_string(named->number) + ")", s.before};
          break;
        }
      }
      // Tested before failed(), because the moment lies before the call and does not depend on how
      // it ends.
      if (name == "execve") {
        moment = {"just before execve of " + started(s.call), s.before};
        break;
      }
      // From here on only calls that succeeded count: a failed one sets no flag, starts no child
      // and leaves the table as it was.
      if (failed(s.call)) continue;
      // For example, after dup2(4, 1) a close(4) is the moment, and s.before still holds both 4
      // and 1.
      if (name == "close" && when == Moment::Before && pid == root && children[pid] == 0 && duped) {
        const auto named = namedAt(s.call, name.size() + 1);
        moment = {"just before close(" + std::to_string(named ? named->number : -1) + ")",
                  s.before};
        break;
      }
      if (name == "dup2" || name == "dup3") duped = true;
      if (name == "socketpair") {
        // The first bracket opens the array of results. The second descriptor is looked for two
        // characters after the end of the first, past the comma and the blank, and the pair is
        // kept only if both are found.
        const std::size_t open = s.call.find('[');
        const auto one = open == std::string::npos ? std::nullopt : namedAt(s.call, open + 1);
        const auto other = one ? namedAt(s.call, one->end + 2) : std::nullopt;
        if (other) out.facts.pairs.emplace_back(one->object, other->object);
      }
      table = s.after;
      reach(table);
      // A clone with CLONE_THREAD starts a thread of the same process, so it gets no place in
      // order and does not count as a child.
      if (isFork(name) && !s.child.empty() && s.call.find("CLONE_THREAD") == std::string::npos) {
        children[pid]++;
        order.push_back(s.child);
        start[s.child] = s.childTable;
        // This ends the root's walk at its first fork. Children taken at their start are not
        // walked either, so the earlier facts hold at most the root and its first child.
        if (when == Moment::Before && pid == root) moment = {"just after fork", table};
      }
    }
    // One process without a moment fails the whole derivation, for instance a child that neither
    // uses a pipe or socket nor calls execve.
    if (!moment) {
      out.error = "no moment found for process " + pid;
      return out;
    }
    reach(moment->second);
    at[pid] = *moment;
  }
  int child = 0;
  // Roles go by starting order: the first process after the root is "child", the next "child 2". A
  // grandchild is counted in the same row.
  for (const std::string& pid : order) {
    ProcessAt p;
    if (pid == root)
      p.role = children[pid] > 0 ? "parent" : program;
    else
      p.role = ++child == 1 ? "child" : "child " + std::to_string(child);
    p.moment = at[pid].first;
    const Table& table = at[pid].second;
    // Every process gets top + 1 entries, with "closed" filling the gaps, so that an entry's index
    // is its descriptor number.
    for (int n = 0; n <= top; n++) {
      const auto it = table.find(n);
      if (it == table.end()) {
        p.descriptors.push_back({"closed", "-"});
        continue;
      }
      // Stays "-" for anything but a pipe, and for a pipe whose mode is neither "r" nor "w".
      std::string end = "-";
      if (it->second.object.starts_with("pipe:"))
        end = it->second.mode == "r" ? "read" : it->second.mode == "w" ? "write" : "-";
      p.descriptors.push_back({shortName(it->second.object), end});
    }
    out.facts.processes.push_back(std::move(p));
  }
  return out;
}

namespace {

// Whatever matches no other kind is a "file", even the text "closed", so draw has to test for
// "closed" itself before it uses the kind.
std::string kindOf(const std::string& object) {
  static const std::regex terminal(R"(^/dev/(pts/[0-9]+|tty[0-9]*|console)$)");
  if (std::regex_match(object, terminal)) return "terminal";
  if (object.starts_with("pipe:")) return "pipe";
  if (object.starts_with("socket:")) return "socket";
  return "file";
}

// A record field's text, with the characters records give a meaning to escaped.
std::string field(const std::string& text) {
  std::string out;
  for (char c : text) {
    // An unescaped bar would start a new field of the record: a file named a|b must be written
    // a\|b.
    if (std::string_view("[]{}|<>\"\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string nodeName(std::string role) {
  // A bare Graphviz name cannot hold a blank, so "child 2" becomes "child_2". The same function
  // serves nodes and edges, which keeps them matching.
  for (char& c : role)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return role;
}

// Who holds each pipe end and each socket, at a moment: "parent", "parent+child", in the
// order the processes and their descriptors come.
class Holders {
 public:
  void hold(const std::string& key, const std::string& role) {
    // A process may hold the same end under several numbers; the set lets its role into the list
    // only once.
    if (!seen_.insert(key + "\n" + role).second) return;
    std::string& list = held_[key];
    list += (list.empty() ? "" : "+") + role;
  }
  const std::string* of(const std::string& key) const {
    const auto it = held_.find(key);
    return it == held_.end() ? nullptr : &it->second;
  }

 private:
  std::set<std::string> seen_;
  std::map<std::string, std::string> held_;
};

void holdAll(const Facts& facts, Holders& holders) {
  for (const ProcessAt& p : facts.processes)
    for (const Held& d : p.descriptors) {
      const std::string kind = kindOf(d.object);
      // A pipe is keyed by object and end, since its two ends may have different holders; a socket
      // has one key, as it both reads and writes.
      if (kind == "pipe") holders.hold(d.object + "\n" + d.end, p.role);
      if (kind == "socket") holders.hold(d.object, p.role);
    }
}

}  // namespace

std::string draw(const std::string& program, Moment when, const Facts& facts, const Facts& later) {
  Holders now, then;
  holdAll(later, then);
  holdAll(facts, now);
  auto holders = [&](const std::string& key) -> std::string {
    // The later moment decides. If parent and child both hold a write end now but only the child
    // does later, it is the child's in both pictures. This moment's holders serve only for ends
    // nobody holds later.
    if (const std::string* h = then.of(key)) return *h;
    if (const std::string* h = now.of(key)) return *h;
    return "nobody";
  };
  std::map<std::string, std::string> partner;
  std::set<std::string> firstOfPair;
  for (const auto& [one, other] : facts.pairs) {
    partner[one] = other;
    partner[other] = one;
    firstOfPair.insert(one);
  }
  // Derived from the first process's slots, 5 of them giving 4; the loops below use it for every
  // process.
  const int top =
      facts.processes.empty() ? 0 : static_cast<int>(facts.processes[0].descriptors.size()) - 1;

  // A name and a node for each thing, in the order first seen.
  std::map<std::string, std::string> id, port, title;
  std::map<std::string, int> titles;
  int files = 0, pipes = 0, pairs = 0, sockets = 0;
  for (const ProcessAt& p : facts.processes)
    for (const Held& d : p.descriptors) {
      const std::string& x = d.object;
      const std::string kind = kindOf(x);
      // The number is given at the first sight of an object. Others that refer to it, as after a
      // fork, share its node.
      if (x == "closed" || id.contains(x)) continue;
      // All terminals share a single node, whatever their names.
      if (kind == "terminal") id[x] = "terminal", port[x] = "";
      if (kind == "file") id[x] = "file" + std::to_string(++files), port[x] = "";
      if (kind == "pipe") {
        id[x] = "pipe" + std::to_string(++pipes);
        title[x] = "pipe " + holders(x + "\nwrite") + "→" + holders(x + "\nread");
        // The count is kept under the plain title, so a second "pipe parent→child" becomes "pipe
        // parent→child (2)" and the two stay apart.
        if (++titles[title[x]] > 1) title[x] += " (" + std::to_string(titles[title[x]]) + ")";
      }
      if (kind == "socket" && partner.contains(x)) {
        const std::string first = firstOfPair.contains(x) ? x : partner[x];
        // Both sockets get their node when either is first seen, and the one listed first by
        // socketpair is side s1, whichever a process shows first.
        id[first] = id[partner[first]] = "pair" + std::to_string(++pairs);
        port[first] = ":s1";
        port[partner[first]] = ":s2";
      } else if (kind == "socket") {
        id[x] = "socket" + std::to_string(++sockets);
        port[x] = "";
      }
    }

  std::string out;
  out += "// The descriptors of " + program +
         ", drawn by tour.d/draw-descriptors from a run under strace.\n";
  out += "// Regenerate it with that script rather than editing it.\n";
  out += "digraph \"" + program + "\" {\n";
  out += "  graph [rankdir=LR, fontname=\"Helvetica\", labelloc=t, nodesep=0.25, ranksep=1.1,\n";
  out += "         label=\"" + program + (when == Moment::Before ? ", before its closes" : "") +
         ": descriptors 0 to " + std::to_string(top) + ", from a traced run\"];\n";
  out += "  node [fontname=\"Helvetica\", fontsize=11];\n";
  out += "  edge [arrowsize=0.7];\n";
  for (const ProcessAt& p : facts.processes) {
    std::string label;
    for (int n = 0; n <= top; n++) {
      const Held& d = p.descriptors[static_cast<std::size_t>(n)];
      const std::string& x = d.object;
      const std::string kind = kindOf(x);
      std::string what;
      if (x == "closed")
        what = "closed";
      else if (kind == "terminal")
        what = "terminal";
      else if (kind == "file")
        what = "file " + x;
      else if (kind == "pipe")
        what = title[x] + ", " + d.end + " end";
      else
        what = (partner.contains(x) ? "socket pair, " : "socket, ") + holders(x) + " side";
      // For descriptor 1 closed this adds "|<d1> 1: closed". Only the text goes through field():
      // the brackets of <d1> must stay unescaped, as they name the port that the edges use.
      label += (n ? "|" : "") + std::string("<d") + std::to_string(n) + "> " +
               field(std::to_string(n) + ": " + what);
    }
    // Graphviz draws a box with a label around a subgraph only when its name starts with
    // "cluster".
    out += "  subgraph cluster_" + nodeName(p.role) + " {\n";
    out += "    label=\"" + p.role + "\\n" + p.moment + "\"; style=rounded;\n";
    out += "    " + nodeName(p.role) + " [shape=record, label=\"" + label + "\"];\n  }\n";
  }
  std::set<std::string> drawn;
  for (const ProcessAt& p : facts.processes)
    for (const Held& d : p.descriptors) {
      const std::string& x = d.object;
      // Checked by node and not by object, because two terminals, or both sockets of a pair, share
      // a node that must be written once.
      if (x == "closed" || drawn.contains(id[x])) continue;
      drawn.insert(id[x]);
      const std::string kind = kindOf(x);
      if (kind == "terminal")
        out += "  terminal [shape=box, style=filled, fillcolor=\"#e8e8e8\", label=\"terminal\"];\n";
      if (kind == "file")
        out += "  " + id[x] + " [shape=note, style=filled, fillcolor=\"#ddeeff\", label=\"" +
               field("file " + x) + "\"];\n";
      if (kind == "pipe")
        out += "  " + id[x] +
               " [shape=record, style=filled, fillcolor=\"#fff4cc\", label=\"<write> write end|" +
               field(title[x]) + "|<read> read end\"];\n";
      if (kind == "socket" && partner.contains(x)) {
        const std::string first = firstOfPair.contains(x) ? x : partner[x];
        out += "  " + id[x] + " [shape=record, style=filled, fillcolor=\"#e6f5e6\", label=\"<s1> " +
               field(holders(first) + " side") + "|socket pair|<s2> " +
               field(holders(partner[first]) + " side") + "\"];\n";
      } else if (kind == "socket") {
        out += "  " + id[x] + " [shape=box, style=filled, fillcolor=\"#e6f5e6\", label=\"" +
               field("socket, " + holders(x) + " side") + "\"];\n";
      }
    }
  // The legend: what an edge means, and how the two ends of a pipe, or the sockets of a
  // pair, are held.
  std::string legend = "an arrow: the descriptor refers to that object\\l";
  // Lines are added only for kinds that appear in this picture. Each ends in \l, which Graphviz
  // takes as the end of a left-aligned line.
  if (pipes) {
    legend += "solid, into a pipe's write end: a writing end (what is written goes in)\\l";
    legend += "dashed, from a pipe's read end: a reading end (what is read comes out)\\l";
  }
  if (pairs) legend += "a socket of a pair: one descriptor both writes and reads\\l";
  out += "  legend [shape=plaintext, fontsize=10, label=\"" + legend + "\"];\n";
  // The first process points right at what it holds, the second (on the right) left.
  for (std::size_t i = 0; i < facts.processes.size(); i++) {
    const ProcessAt& p = facts.processes[i];
    for (int n = 0; n <= top; n++) {
      const Held& d = p.descriptors[static_cast<std::size_t>(n)];
      const std::string& x = d.object;
      if (x == "closed") continue;
      const bool pipe = kindOf(x) == "pipe";
      // A pipe's port is named after its end, "pipe1:read", matching the <write> and <read> fields
      // above; a paired socket adds :s1 or :s2.
      const std::string to = id[x] + (pipe ? ":" + d.end : port[x]);
      const std::string style = pipe && d.end == "read" ? "style=dashed" : "";
      // With rankdir=LR an edge's tail is placed to the left of its head. Odd processes therefore
      // have the object as tail, to stand right of it, and dir=back keeps the arrowhead at the
      // object: pipe1:read:e -> child:d0:w [dir=back, style=dashed].
      if (i % 2 == 0)
        out += "  " + nodeName(p.role) + ":d" + std::to_string(n) + ":e -> " + to + ":w" +
               (style.empty() ? "" : " [" + style + "]") + ";\n";
      else
        out += "  " + to + ":e -> " + nodeName(p.role) + ":d" + std::to_string(n) + ":w [dir=back" +
               (style.empty() ? "" : ", " + style) + "];\n";
    }
  }
  out += "}\n";
  return out;
}

}  // namespace trace
