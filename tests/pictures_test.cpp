// The descriptor pictures are what a traced run records. tour.d/draw-descriptors runs the
// four programs on a pseudo-terminal under strace and draws each one's descriptors at two
// moments; the test runs it on the suite's programs into a folder of its own and compares
// every .dot it draws, byte for byte, with the committed one, both ways: a picture the
// script no longer draws fails as well. The .svg bytes depend on Graphviz and its fonts, so
// the committed .svg is checked to be drawn from the committed .dot: every text of the
// .dot appears in it. A few facts are written here by hand, independent of the script:
// which descriptors share one object at each moment.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

const fs::path source = HARNESS_SOURCE_DIR;
const std::vector<std::string> folders = {"channels", "processes"};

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

// The pictures in a tree of folders, each as FOLDER/NAME.dot.
std::set<std::string> picturesIn(const fs::path& root) {
  std::set<std::string> found;
  for (const std::string& folder : folders) {
    if (!fs::is_directory(root / folder)) continue;
    for (const auto& entry : fs::directory_iterator(root / folder)) {
      const std::string file = entry.path().filename();
      if (file.ends_with(".dot") && file.find("-descriptors") != std::string::npos)
        found.insert(folder + "/" + file);
    }
  }
  return found;
}

class Pictures : public harness::ProgramTest {};

TEST_F(Pictures, AreWhatTheScriptDrawsFromATracedRun) {
  if (!command("strace")) GTEST_SKIP() << "strace is not installed";
  ASSERT_TRUE(command("script")) << "script (util-linux) is not installed";
  const fs::path drawn = root() / "drawn";
  fs::create_directories(root() / "tmp");
  harness::Launch launch;
  launch.path = (source / "tour.d" / "draw-descriptors").string();
  launch.argv = {"draw-descriptors", "--dot-only", "-o", drawn.string(), HARNESS_BIN_DIR};
  launch.cwd = work();
  // The leak check at exit cannot stop the process's threads while strace traces them.
  launch.env = harness::withoutLeakCheck();
  launch.env["TMPDIR"] = (root() / "tmp").string();
  launch.timeout = std::chrono::seconds(60);
  const harness::Result run = harness::run(launch);
  ASSERT_TRUE(run.exited(0)) << run.describe() << run.out;
  EXPECT_TRUE(fs::is_empty(root() / "tmp")) << "the script leaves nothing behind";

  const std::set<std::string> committed = picturesIn(source), regenerated = picturesIn(drawn);
  EXPECT_EQ(regenerated, committed) << "the pictures the script draws are the committed ones";
  for (const std::string& picture : regenerated) {
    if (!committed.contains(picture)) continue;
    EXPECT_EQ(readAll(drawn / picture), readAll(source / picture))
        << picture << " differs from what the script draws now: run tour.d/draw-descriptors";
  }
}

// The processes whose environment holds NAME=VALUE.
std::vector<pid_t> marked(const std::string& entry) {
  std::vector<pid_t> found;
  for (const auto& process : fs::directory_iterator("/proc")) {
    const std::string name = process.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string environ = readAll(process.path() / "environ");
    for (std::size_t at = 0; at < environ.size();) {
      const std::size_t end = environ.find('\0', at);
      if (environ.compare(at, end - at, entry) == 0) found.push_back(std::stoi(name));
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return found;
}

// A faulty build that never ends (the kind of program this project shows: a reader whose
// writing end stays open) is a failure: the script says so at its time limit and ends
// with 1. Nothing of the run is left, although script gives its command a session of its
// own and the program starts one more: no process carries the mark the test gave the
// script's environment.
TEST_F(Pictures, AProgramThatNeverEndsFailsAndLeavesNothing) {
  if (!command("strace")) GTEST_SKIP() << "strace is not installed";
  ASSERT_TRUE(command("script")) << "script (util-linux) is not installed";
  const fs::path bin = root() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "chantalk") << "#!/bin/sh\nsetsid sleep 600 &\nexec sleep 600\n";
  fs::permissions(bin / "chantalk", fs::perms::owner_all);
  fs::create_directories(root() / "tmp");
  const std::string mark =
      "PICTURES_TEST_RUN=" + std::to_string(::getpid()) + "-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  harness::Launch launch;
  launch.path = (source / "tour.d" / "draw-descriptors").string();
  launch.argv = {"draw-descriptors",
                 "--dot-only",
                 "-o",
                 (root() / "drawn").string(),
                 "--time-limit",
                 "2",
                 "--engine",
                 std::string(HARNESS_BIN_DIR) + "/../engines/strace-replay",
                 bin.string()};
  launch.cwd = work();
  launch.env = harness::withoutLeakCheck();
  launch.env["TMPDIR"] = (root() / "tmp").string();
  launch.env[mark.substr(0, mark.find('='))] = mark.substr(mark.find('=') + 1);
  launch.timeout = std::chrono::seconds(30);
  const harness::Result run = harness::run(launch);
  EXPECT_TRUE(run.exited(1)) << run.describe() << run.out;
  EXPECT_THAT(run.err, ::testing::HasSubstr("draw-descriptors: ./chantalk did not end within 2 s"));
  EXPECT_TRUE(harness::waitUntil([&] { return marked(mark).empty(); }, std::chrono::seconds(5)))
      << "still running: " << ::testing::PrintToString(marked(mark));
  for (pid_t pid : marked(mark)) ::kill(pid, SIGKILL);
  EXPECT_TRUE(fs::is_empty(root() / "tmp")) << "the script leaves nothing behind";
}

// The texts of a .dot: each line of each label, record fields one by one, without ports.
std::vector<std::string> textsOf(const std::string& dot) {
  static const std::regex labelRe(R"re(label="((?:[^"\\]|\\.)*)")re");
  std::vector<std::string> texts;
  for (std::sregex_iterator it(dot.begin(), dot.end(), labelRe), end; it != end; ++it) {
    const std::string label = (*it)[1];
    std::string text;
    auto finish = [&] {
      const std::string field = std::regex_replace(text, std::regex("^ *<[a-z0-9]+> "), "");
      if (!field.empty()) texts.push_back(field);
      text.clear();
    };
    for (size_t i = 0; i < label.size(); i++) {
      if (label[i] == '\\' && i + 1 < label.size()) {
        const char next = label[++i];
        if (next == 'n' || next == 'l' || next == 'r')
          finish();
        else
          text += next;
      } else if (label[i] == '|') {
        finish();
      } else {
        text += label[i];
      }
    }
    finish();
  }
  return texts;
}

std::string xmlText(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '\'')
      out += "&#39;";
    else
      out += c;
  }
  return out;
}

TEST_F(Pictures, EachSvgIsDrawnFromItsDot) {
  const std::set<std::string> committed = picturesIn(source);
  EXPECT_EQ(committed.size(), 8u) << "four programs, two moments each";
  for (const std::string& picture : committed) {
    SCOPED_TRACE(picture);
    const std::string dot = readAll(source / picture);
    const fs::path svgFile = fs::path(source / picture).replace_extension(".svg");
    ASSERT_TRUE(fs::exists(svgFile));
    const std::string svg = readAll(svgFile);
    const std::vector<std::string> texts = textsOf(dot);
    EXPECT_GT(texts.size(), 5u);
    for (const std::string& text : texts)
      EXPECT_NE(svg.find(">" + xmlText(text) + "</text>"), std::string::npos)
          << "the .svg lacks \"" << text << "\"; draw it again from the .dot";
  }
}

// What the descriptors of one picture refer to, written by hand. A descriptor is "ROLE N";
// the edges of the .dot say where each one points: the node of a thing (the terminal, a
// file, a pipe, a socket pair) and, for a pipe's end or a pair's socket, its port.
struct Moment {
  const char* picture;                                // FOLDER/NAME.dot
  std::vector<std::vector<std::string>> sameEnd{};    // each group: one end of one thing
  std::vector<std::vector<std::string>> sameThing{};  // each group: one thing, any end
  std::vector<std::string> closed{};
};
void PrintTo(const Moment& row, std::ostream* os) { *os << row.picture; }

const std::vector<Moment> moments = {
    // Right after the fork the child holds every end the parent holds, the same ends.
    {.picture = "channels/chantalk-descriptors-before.dot",
     .sameEnd = {{"parent 3", "child 3"},
                 {"parent 4", "child 4"},
                 {"parent 5", "child 5"},
                 {"parent 6", "child 6"},
                 {"parent 0", "parent 1", "parent 2", "child 0", "child 1", "child 2"}},
     .sameThing = {{"parent 3", "parent 4"}, {"parent 5", "parent 6"}}},
    // After the closes each pipe has one end in each process.
    {.picture = "channels/chantalk-descriptors.dot",
     .sameThing = {{"parent 3", "child 4"}, {"parent 6", "child 5"}},
     .closed = {"parent 4", "parent 5", "child 3", "child 6"}},
    {.picture = "channels/pairtalk-descriptors-before.dot",
     .sameEnd = {{"parent 3", "child 3"}, {"parent 4", "child 4"}},
     .sameThing = {{"parent 3", "parent 4"}}},
    {.picture = "channels/pairtalk-descriptors.dot",
     .sameThing = {{"parent 4", "child 3"}},
     .closed = {"parent 3", "child 4"}},
    {.picture = "channels/sortfeed-descriptors-before.dot",
     .sameEnd = {{"parent 3", "child 3"}, {"parent 4", "child 4"}},
     .sameThing = {{"parent 3", "parent 4"}}},
    // The child about to become sort: the file on 0, the pipe's write end on 1.
    {.picture = "channels/sortfeed-descriptors.dot",
     .sameThing = {{"parent 3", "child 1"}},
     .closed = {"parent 4", "child 3", "child 4", "child 5"}},
    // filesort before its closes: each file on two descriptors.
    {.picture = "processes/filesort-descriptors-before.dot",
     .sameEnd = {{"filesort 0", "filesort 3"}, {"filesort 1", "filesort 4"}}},
    {.picture = "processes/filesort-descriptors.dot", .closed = {"filesort 3", "filesort 4"}},
};

// Where each descriptor's edge goes: "ROLE N" -> "node:port".
std::map<std::string, std::string> edgesOf(const std::string& dot) {
  static const std::regex forwardRe(R"re(\n  (\w+):d([0-9]+):e -> ([\w:]+):w(?: \[[^\]]*\])?;)re");
  static const std::regex backRe(R"re(\n  ([\w:]+):e -> (\w+):d([0-9]+):w \[dir=back[^\]]*\];)re");
  std::map<std::string, std::string> edges;
  for (std::sregex_iterator it(dot.begin(), dot.end(), forwardRe), end; it != end; ++it)
    edges[(*it)[1].str() + " " + (*it)[2].str()] = (*it)[3];
  for (std::sregex_iterator it(dot.begin(), dot.end(), backRe), end; it != end; ++it)
    edges[(*it)[2].str() + " " + (*it)[3].str()] = (*it)[1];
  return edges;
}

class PicturesByHand : public ::testing::TestWithParam<Moment> {};

TEST_P(PicturesByHand, ShowWhichDescriptorsShareAnObject) {
  const Moment& row = GetParam();
  const std::string dot = readAll(source / row.picture);
  ASSERT_FALSE(dot.empty()) << row.picture;
  const std::map<std::string, std::string> edges = edgesOf(dot);
  auto target = [&](const std::string& fd) {
    const auto it = edges.find(fd);
    EXPECT_NE(it, edges.end()) << fd << " is open";
    return it == edges.end() ? std::string("?") : it->second;
  };
  auto thing = [](const std::string& to) { return to.substr(0, to.find(':')); };
  std::set<std::string> ends;
  for (const std::vector<std::string>& group : row.sameEnd) {
    for (const std::string& fd : group) EXPECT_EQ(target(fd), target(group[0])) << fd;
    EXPECT_TRUE(ends.insert(target(group[0])).second) << "the groups are different ends";
  }
  for (const std::vector<std::string>& group : row.sameThing)
    for (const std::string& fd : group) EXPECT_EQ(thing(target(fd)), thing(target(group[0]))) << fd;
  for (const std::string& fd : row.closed) EXPECT_FALSE(edges.contains(fd)) << fd << " is closed";
  // A pipe's reading end is drawn dashed, every other edge solid.
  static const std::regex edgeRe(R"re(\n  ([^\n]*) -> ([^\n]*);)re");
  for (std::sregex_iterator it(dot.begin(), dot.end(), edgeRe), end; it != end; ++it) {
    const std::string edge = (*it)[0];
    EXPECT_EQ(edge.find(":read:") != std::string::npos,
              edge.find("style=dashed") != std::string::npos)
        << edge;
  }
}

INSTANTIATE_TEST_SUITE_P(Each, PicturesByHand, ::testing::ValuesIn(moments),
                         [](const ::testing::TestParamInfo<Moment>& param) {
                           std::string name = fs::path(param.param.picture).stem();
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
