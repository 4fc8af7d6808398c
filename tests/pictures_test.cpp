// The descriptor pictures show what a traced run records. For each picture the test runs
// the program as tour.d/draw-descriptors does, on a pseudo-terminal under strace, replays
// the trace itself, and compares each process's descriptors at the picture's moment with
// the committed .dot: the text of every descriptor, and which descriptors are joined to
// one thing (the terminal, a file, an end of one pipe, a socket of one pair). The .svg
// must be drawn from that .dot: every text of the .dot appears in it.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

struct Picture {
  const char* name;  // the program and its picture, NAME-descriptors.dot
  const char* folder;
  std::vector<std::string> args{};
  const char* inputFile = nullptr;  // a file the program reads, made before the run
  const char* inputBytes = "";
};
void PrintTo(const Picture& row, std::ostream* os) { *os << row.name; }

const std::vector<Picture> pictures = {
    {.name = "chantalk", .folder = "channels"},
    {.name = "pairtalk", .folder = "channels"},
    {.name = "sortfeed",
     .folder = "channels",
     .args = {"lines"},
     .inputFile = "lines",
     .inputBytes = "pear\napple\nfig\n"},
    {.name = "filesort",
     .folder = "processes",
     .inputFile = "animals",
     .inputBytes = "zebra\nant\nmole\ncat\n"},
};

std::optional<std::string> command(const std::string& name) {
  std::stringstream dirs{std::string(harness::systemPath)};
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return std::nullopt;
}

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One descriptor as the trace records it: what strace -y names it ("pipe:[N]",
// "socket:[N]", a path) and, for a pipe, which end ("read" or "write").
// A pseudo-terminal's name stands as "terminal", a path inside the test's directory
// without the directory.
struct Open {
  std::string object;
  std::string end;
};
using Table = std::map<int, Open>;
struct Process {
  std::string role;    // "parent", "child", or the program's name when it is alone
  std::string moment;  // "just before read(3)", "just before execve of sort"
  Table fds;
};
struct Traced {
  std::vector<Process> processes;
  int top = 4;                        // the highest descriptor the program ever held
  std::map<std::string, int> pairOf;  // socket -> the number of its socketpair
  int pairs = 0;
};

// Replays the trace of one process from its table as it started, up to its first read or
// write on a pipe or socket, or its first execve. Returns the children it cloned on the
// way, each with its pid and a copy of the table at the clone.
std::vector<std::pair<std::string, Table>> replay(const fs::path& file, Process& process,
                                                  Traced& traced, const std::string& dir,
                                                  bool skipFirst) {
  static const std::regex callRe(R"(^([a-z0-9_]+)\((.*)$)");
  static const std::regex resultRe(R"(\) += (-?[0-9]+))");
  static const std::regex fdRe(R"(^([0-9]+)<([^>]*)>)");
  static const std::regex pipeRe(R"(^\[([0-9]+)<(pipe:\[[0-9]+\])>, ([0-9]+)<pipe:)");
  static const std::regex socketsRe(
      R"(\[([0-9]+)<(socket:\[[0-9]+\])>, ([0-9]+)<(socket:\[[0-9]+\])>\])");
  static const std::regex openedRe(R"(= [0-9]+<(.*)>$)");
  auto shortName = [&](const std::string& path) -> std::string {
    if (path.starts_with("/dev/pts/")) return "terminal";
    return path.starts_with(dir + "/") ? path.substr(dir.size() + 1) : path;
  };
  std::vector<std::pair<std::string, Table>> children;
  auto put = [&](int fd, Open open) {
    process.fds[fd] = std::move(open);
    traced.top = std::max(traced.top, fd);
  };
  std::ifstream in(file);
  std::string line;
  if (skipFirst) std::getline(in, line);  // the program's own execve
  while (std::getline(in, line)) {
    std::smatch call, result, fd;
    if (!std::regex_match(line, call, callRe)) continue;
    const std::string name = call[1], args = call[2];
    const bool hasFd = std::regex_search(args, fd, fdRe);
    if (hasFd && name != "pipe2" && name != "pipe") {
      // What the trace names the descriptor must be what the replay holds there.
      const int n = std::stoi(fd[1]);
      EXPECT_TRUE(process.fds.contains(n) && process.fds[n].object == shortName(fd[2]))
          << file << ": " << line;
    }
    const std::string named = hasFd ? std::string(fd[2]) : "";
    if ((name == "read" || name == "write") &&
        (named.starts_with("pipe:") || named.starts_with("socket:"))) {
      process.moment = "just before " + name + "(" + std::string(fd[1]) + ")";
      return children;
    }
    if (name == "execve") {
      static const std::regex programRe(R"(\["([^"]*)\")");
      std::smatch program;
      std::regex_search(args, program, programRe);
      process.moment = "just before execve of " + std::string(program[1]);
      return children;
    }
    if (!std::regex_search(line, result, resultRe) || std::stoi(result[1]) < 0) continue;
    const int r = std::stoi(result[1]);
    std::smatch m;
    if (name == "openat" || name == "open") {
      std::regex_search(line, m, openedRe);
      put(r, {shortName(m[1]), ""});
    } else if ((name == "pipe2" || name == "pipe") && std::regex_search(args, m, pipeRe)) {
      put(std::stoi(m[1]), {m[2], "read"});
      put(std::stoi(m[3]), {m[2], "write"});
    } else if (name == "socketpair" && std::regex_search(args, m, socketsRe)) {
      put(std::stoi(m[1]), {m[2], ""});
      put(std::stoi(m[3]), {m[4], ""});
      traced.pairOf[m[2]] = traced.pairOf[m[4]] = ++traced.pairs;
    } else if (name == "dup2" || name == "dup3" || name == "dup") {
      const Open from = process.fds[std::stoi(fd[1])];
      put(r, from);
    } else if (name == "close" && hasFd) {
      process.fds.erase(std::stoi(fd[1]));
    } else if ((name == "clone" || name == "clone3" || name == "fork" || name == "vfork") &&
               line.find("CLONE_THREAD") == std::string::npos) {
      children.emplace_back(std::to_string(r), process.fds);
    }
  }
  ADD_FAILURE() << file << " ends before the picture's moment";
  return children;
}

// The run's processes at their moments. Descriptors 0, 1 and 2 start on the terminal that
// script opened, the others closed.
Traced replayRun(const fs::path& work, const std::string& name) {
  Traced traced;
  std::map<std::string, fs::path> files;  // pid -> its trace
  fs::path main;
  for (const auto& entry : fs::directory_iterator(work)) {
    const std::string file = entry.path().filename();
    if (!file.starts_with("trace.")) continue;
    files[file.substr(6)] = entry.path();
    std::ifstream in(entry.path());
    std::string first;
    std::getline(in, first);
    if (first.starts_with("execve(\"./" + name + "\"")) main = entry.path();
  }
  EXPECT_FALSE(main.empty()) << "no trace starts with the execve of ./" << name;
  Process first{.role = name, .moment = "", .fds = {}};
  for (int fd = 0; fd <= 2; fd++) first.fds[fd] = {"terminal", ""};
  const std::string dir = fs::canonical(work).string();
  const auto children = replay(main, first, traced, dir, true);
  if (!children.empty()) first.role = "parent";
  traced.processes.push_back(first);
  for (size_t i = 0; i < children.size(); i++) {
    Process child{.role = i == 0 ? "child" : "child " + std::to_string(i + 1),
                  .moment = "",
                  .fds = children[i].second};
    if (!files.contains(children[i].first)) {
      ADD_FAILURE() << "no trace of the child " << children[i].first;
      continue;
    }
    replay(files[children[i].first], child, traced, dir, false);  // its children stay out
    traced.processes.push_back(child);
  }
  return traced;
}

// The picture's text for descriptor `fd` of `process`, as the trace says it should read:
// pipes named by who holds their writing and reading ends, sockets by who holds them.
std::string expectedText(const Traced& traced, const Process& process, int fd) {
  auto holders = [&](const std::string& object, const std::string& end) {
    std::string list;
    for (const Process& p : traced.processes)
      for (const auto& [n, open] : p.fds)
        if (open.object == object && (end.empty() || open.end == end)) {
          if (!list.empty()) list += "+";
          list += p.role;
          break;
        }
    return list.empty() ? "nobody" : list;
  };
  const auto it = process.fds.find(fd);
  const std::string number = std::to_string(fd) + ": ";
  if (it == process.fds.end()) return number + "closed";
  const Open& open = it->second;
  if (open.object == "terminal") return number + "terminal";
  if (open.object.starts_with("pipe:"))
    return number + "pipe " + holders(open.object, "write") + "→" + holders(open.object, "read") +
           ", " + open.end + " end";
  if (open.object.starts_with("socket:"))
    return number + (traced.pairOf.contains(open.object) ? "socket pair, " : "socket, ") +
           holders(open.object, "") + " side";
  return number + "file " + open.object;
}

// What the committed .dot shows: each cluster's process, its moment and the text of each
// descriptor field, the node (and port) each descriptor's edge goes to, and every text.
struct Drawn {
  std::vector<Process> processes;                            // roles and moments only
  std::map<std::string, std::vector<std::string>> fields;    // role -> the field texts
  std::map<std::pair<std::string, int>, std::string> edges;  // (node, fd) -> "node:port"
  std::vector<std::string> texts;                            // every text the picture shows
};

std::string unescapeRecord(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) out += s[i] == '\\' && i + 1 < s.size() ? s[++i] : s[i];
  return out;
}
// The fields of a record label "<p> text|<q> text", without their ports.
std::vector<std::string> recordFields(const std::string& label) {
  std::vector<std::string> fields{""};
  for (size_t i = 0; i < label.size(); i++) {
    if (label[i] == '\\' && i + 1 < label.size()) {
      fields.back() += label.substr(i++, 2);
    } else if (label[i] == '|') {
      fields.emplace_back();
    } else {
      fields.back() += label[i];
    }
  }
  for (std::string& f : fields)
    f = unescapeRecord(std::regex_replace(f, std::regex("^<[a-z0-9]+> "), ""));
  return fields;
}

Drawn readDot(const std::string& dot) {
  static const std::regex clusterRe(
      R"re(subgraph cluster_\w+ \{\n +label="([^"\\]*)\\n([^"\\]*)"; style=rounded;\n +(\w+) \[shape=record, label="(.*)"\];)re");
  static const std::regex nodeRe(R"re(\n  (\w+) \[shape=(\w+), [^\n]*label="(.*)"\];)re");
  static const std::regex forwardRe(R"(\n  (\w+):d([0-9]+):e -> ([\w:]+):w;)");
  static const std::regex backRe(R"(\n  ([\w:]+):e -> (\w+):d([0-9]+):w \[dir=back\];)");
  Drawn drawn;
  std::map<std::string, std::string> roleOfNode;
  for (std::sregex_iterator it(dot.begin(), dot.end(), clusterRe), end; it != end; ++it) {
    const std::smatch& m = *it;
    drawn.processes.push_back({.role = m[1], .moment = m[2], .fds = {}});
    roleOfNode[m[3]] = m[1];
    drawn.fields[m[1]] = recordFields(m[4]);
    drawn.texts.insert(drawn.texts.end(), {m[1], m[2]});
    for (const std::string& f : drawn.fields[m[1]]) drawn.texts.push_back(f);
  }
  for (std::sregex_iterator it(dot.begin(), dot.end(), nodeRe), end; it != end; ++it) {
    const std::smatch& m = *it;
    if (m[2] == "record")
      for (const std::string& f : recordFields(m[3])) drawn.texts.push_back(f);
    else
      drawn.texts.push_back(unescapeRecord(m[3]));
  }
  for (std::sregex_iterator it(dot.begin(), dot.end(), forwardRe), end; it != end; ++it)
    drawn.edges[{roleOfNode[(*it)[1]], std::stoi((*it)[2])}] = (*it)[3];
  for (std::sregex_iterator it(dot.begin(), dot.end(), backRe), end; it != end; ++it)
    drawn.edges[{roleOfNode[(*it)[2]], std::stoi((*it)[3])}] = (*it)[1];
  return drawn;
}

std::string xmlText(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

class Pictures : public harness::Table<Picture> {};

TEST_P(Pictures, ShowTheDescriptorsTheTraceRecords) {
  const Picture& row = GetParam();
  const std::optional<std::string> strace = command("strace");
  if (!strace) GTEST_SKIP() << "strace is not installed";
  const std::optional<std::string> script = command("script");
  ASSERT_TRUE(script) << "script (util-linux) is not installed";

  // The program runs as ./NAME in the test's directory, on the terminal script opens.
  fs::create_symlink(harness::program(row.name), work() / row.name);
  if (row.inputFile != nullptr) writeFile(row.inputFile, row.inputBytes);
  std::string traced = "exec strace -ff -y -qq -e signal=none -o trace -e trace=" +
                       std::string("execve,open,openat,pipe,pipe2,socketpair,dup,dup2,dup3,") +
                       "close,clone,clone3,fork,vfork,read,write ./" + row.name;
  for (const std::string& arg : row.args) traced += " " + arg;
  harness::Launch launch;
  launch.path = *script;
  launch.argv = {"script", "-qec", traced, "/dev/null"};
  launch.cwd = work();
  // The leak check at exit cannot stop the process's threads while strace traces them.
  launch.env = harness::withoutLeakCheck();
  launch.env["SHELL"] = "/bin/sh";
  const harness::Result run = harness::run(launch);
  ASSERT_TRUE(run.exited(0)) << run.describe();
  const Traced trace = replayRun(work(), row.name);

  const fs::path picture = fs::path(HARNESS_SOURCE_DIR) / row.folder / row.name;
  const std::string dot = readAll(picture.string() + "-descriptors.dot");
  const Drawn drawn = readDot(dot);
  ASSERT_EQ(drawn.processes.size(), trace.processes.size()) << dot;

  // Bijections between what the trace holds and where the picture's edges go.
  std::map<std::string, std::string> nodeOfThing, thingOfNode, targetOfOpen, openOfTarget;
  for (size_t i = 0; i < trace.processes.size(); i++) {
    const Process& p = trace.processes[i];
    SCOPED_TRACE(p.role);
    EXPECT_EQ(drawn.processes[i].role, p.role);
    EXPECT_EQ(drawn.processes[i].moment, p.moment);
    std::vector<std::string> expected;
    for (int fd = 0; fd <= trace.top; fd++) expected.push_back(expectedText(trace, p, fd));
    EXPECT_EQ(drawn.fields.at(p.role), expected);
    for (int fd = 0; fd <= trace.top; fd++) {
      const auto open = p.fds.find(fd);
      const auto edge = drawn.edges.find({p.role, fd});
      EXPECT_EQ(open != p.fds.end(), edge != drawn.edges.end())
          << "descriptor " << fd << ": an edge exactly when it is open";
      if (open == p.fds.end() || edge == drawn.edges.end()) continue;
      const std::string& object = open->second.object;
      const std::string target = edge->second, node = target.substr(0, target.find(':'));
      const std::string port =
          target.find(':') == std::string::npos ? "" : target.substr(target.find(':') + 1);
      // One thing, one node: both ends of a pipe and both sockets of a pair included.
      const std::string thing = trace.pairOf.contains(object)
                                    ? "pair " + std::to_string(trace.pairOf.at(object))
                                    : object;
      const std::string openKey = object + " " + open->second.end;
      for (auto [map, key, value] :
           {std::tuple{&nodeOfThing, thing, node}, std::tuple{&thingOfNode, node, thing},
            std::tuple{&targetOfOpen, openKey, target},
            std::tuple{&openOfTarget, target, openKey}}) {
        const auto at = map->emplace(key, value).first;
        EXPECT_EQ(at->second, value) << "descriptor " << fd << " of the " << p.role;
      }
      if (object.starts_with("pipe:")) {
        EXPECT_EQ(port, open->second.end) << "descriptor " << fd << " of the " << p.role;
      }
    }
  }

  // The .svg was drawn from this .dot.
  const std::string svg = readAll(picture.string() + "-descriptors.svg");
  for (const std::string& text : drawn.texts)
    EXPECT_NE(svg.find(">" + xmlText(text) + "</text>"), std::string::npos)
        << "the .svg lacks \"" << text << "\"; draw it again from the .dot";
}

INSTANTIATE_TEST_SUITE_P(Each, Pictures, ::testing::ValuesIn(pictures), harness::RowName());

}  // namespace
