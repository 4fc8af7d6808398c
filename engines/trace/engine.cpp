/*
 * Turns command-line arguments, or a directory saved earlier, into a Run, and a Run into a text
 * view or a pair of Graphviz files. engineMain parses the options, settles the first descriptor
 * table, reads the trace and hands the Run to showView or drawPictures. Each of these parses the
 * trace text and replays it from that first table, so the table must be complete before they are
 * called. saveRun and loadRun write and read the same Run as plain files, which lets a run be
 * shown again after its processes are gone.
 */
#include "engine.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace trace {

namespace {

// A file that cannot be opened gives nullopt, while an empty one gives an empty string; callers
// rely on that difference to tell a missing trace from an empty one.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // The flush pushes buffered text out now, so that an error such as a full disk shows in the
  // result instead of being lost in the destructor.
  return static_cast<bool>(out.flush());
}

// Empty items are dropped: "read,,write" gives two items and "" gives none. An empty "calls " line
// in a saved options file therefore reads back as an empty set.
std::vector<std::string> split(const std::string& list, char separator) {
  std::vector<std::string> out;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, separator);)
    if (!item.empty()) out.push_back(item);
  return out;
}

std::string joined(const std::set<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

std::string withSlash(std::string dir) {
  // An empty name stays empty, because a slash added to it would turn "not given" into the root
  // directory.
  if (!dir.empty() && !dir.ends_with("/")) dir += "/";
  return dir;
}

// Returns 2, so that a caller can tell a wrong command line from a failure at work, for which
// engineMain returns 1.
int usage(const std::string& why) {
  std::cerr << "strace-replay: " << why << "\n"
            << "usage: strace-replay view [--calls LIST] [--shell-calls LIST] [--fd N=PID/M]... "
               "[--terminal | --table FILE] [--width N] [--programs DIR]... [--source DIR] "
               "[--record DIR] [--answers FILE] TRACE\n"
            << "       strace-replay pictures --program NAME --dir DIR --table FILE --out PREFIX "
               "[--record DIR] TRACE\n";
  return 2;
}

}  // namespace

std::string showView(const Run& run, Tools& tools) {
  const Trace trace = readTrace(run.trace);
  const Replay replay(trace, run.first);
  const std::map<std::size_t, Site> sites = findSites(trace, run.sites, tools);
  return view(trace, replay, sites, run.view);
}

Pictures drawPictures(const Run& run) {
  const Trace trace = readTrace(run.trace);
  const Replay replay(trace, run.first);
  const Derived before = derive(replay, run.program, run.dir, Moment::Before);
  const Derived after = derive(replay, run.program, run.dir, Moment::After);
  Pictures pictures;
  // An error at either moment leaves both pictures empty; when both moments fail, the later one's
  // error is reported.
  pictures.error = !after.error.empty() ? after.error : before.error;
  if (!pictures.error.empty()) return pictures;
  pictures.before = draw(run.program, Moment::Before, before.facts, after.facts);
  pictures.after = draw(run.program, Moment::After, after.facts, after.facts);
  return pictures;
}

Table readTable(const std::string& text) {
  Table table;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    // For "3<TAB>pipe:[7]<TAB>r" the tabs are at 1 and 10, so the object is the 8 characters from
    // 2 on. Without a second tab the object runs to the end of the line and the mode keeps its
    // default.
    const std::size_t second = line.find('\t', tab + 1);
    Descriptor d;
    d.object =
        line.substr(tab + 1, second == std::string::npos ? std::string::npos : second - tab - 1);
    if (second != std::string::npos) d.mode = line.substr(second + 1);
    try {
      // stoi throws on a first column that is no number or is out of range; only that line is then
      // dropped. A number given twice keeps its last line.
      table[std::stoi(line.substr(0, tab))] = d;
    } catch (const std::exception&) {
    }
  }
  return table;
}

std::string writeTable(const Table& table) {
  std::string out;
  for (const auto& [n, d] : table)
    out += std::to_string(n) + "\t" + d.object + "\t" + d.mode + "\n";
  return out;
}

Table terminalTable(const std::string& trace) {
  Table table;
  const std::size_t at = trace.find("/dev/pts/");
  // A trace that names no such terminal gives an empty table, so the run starts with descriptors 0
  // to 2 closed.
  if (at == std::string::npos) return table;
  // 9 is the length of "/dev/pts/". The loop then takes the digits, so "/dev/pts/3>" gives
  // "/dev/pts/3".
  std::size_t end = at + 9;
  while (end < trace.size() && std::isdigit(static_cast<unsigned char>(trace[end]))) end++;
  for (int n = 0; n <= 2; n++) table[n] = {.object = trace.substr(at, end - at), .mode = "rw"};
  return table;
}

std::optional<Descriptor> descriptorOf(const std::string& pid, int fd) {
  const std::string link = "/proc/" + pid + "/fd/" + std::to_string(fd);
  char target[PATH_MAX];
  // readlink adds no terminating null, so the object below is built from the length it returns. It
  // fails when the process or the descriptor does not exist, or may not be looked at.
  const ssize_t got = ::readlink(link.c_str(), target, sizeof target - 1);
  if (got < 0) return std::nullopt;
  Descriptor d{.object = std::string(target, static_cast<std::size_t>(got))};
  // "flags:\t0100002": octal, the access mode in its lowest two bits.
  std::ifstream info("/proc/" + pid + "/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(info, line);) {
    if (!line.starts_with("flags:")) continue;
    // The text after "flags:" starts with a tab, which stoul skips. 0100002 & 3 is 2, hence "rw";
    // 0100001 would give 1, hence "w".
    const unsigned long flags = std::stoul(line.substr(6), nullptr, 8);
    d.mode = (flags & 3) == 0 ? "r" : (flags & 3) == 1 ? "w" : "rw";
  }
  return d;
}

// The result of mkdir is not looked at, since the directory may exist already; if it could not be
// made, the first writeFile fails and the rest are not tried.
bool saveRun(const std::string& dir, const Run& run, const std::string& answers) {
  ::mkdir(dir.c_str(), 0755);
  std::string options = "calls " + joined(run.view.shown) + "\n" + "shell-calls " +
                        joined(run.view.shellCalls) + "\n" + "width " +
                        std::to_string(run.view.width) + "\n";
  for (const std::string& programs : run.sites.programs) options += "programs " + programs + "\n";
  // Empty values get no line, and loadRun then leaves the field at its default.
  if (!run.sites.source.empty()) options += "source " + run.sites.source + "\n";
  if (!run.program.empty()) options += "program " + run.program + "\n";
  if (!run.dir.empty()) options += "dir " + run.dir + "\n";
  return writeFile(dir + "/trace", run.trace) && writeFile(dir + "/table", writeTable(run.first)) &&
         writeFile(dir + "/options", options) && writeFile(dir + "/answers", answers);
}

std::optional<Run> loadRun(const std::string& dir, std::string& answers) {
  const auto trace = readFile(dir + "/trace"), table = readFile(dir + "/table"),
             options = readFile(dir + "/options");
  if (!trace || !table || !options) return std::nullopt;
  // The answers may be absent, unlike the three files above. The caller's string is left untouched
  // when one of those is missing.
  answers = readFile(dir + "/answers").value_or("");
  Run run{.trace = *trace, .first = readTable(*table)};
  std::istringstream in(*options);
  for (std::string line; std::getline(in, line);) {
    // Only the first blank separates name and value, so "dir /tmp/my files" keeps its second
    // blank. Lines with an unknown name are ignored.
    const std::size_t blank = line.find(' ');
    const std::string name = line.substr(0, blank),
                      value = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (name == "calls")
      for (const std::string& call : split(value, ',')) run.view.shown.insert(call);
    if (name == "shell-calls")
      for (const std::string& call : split(value, ',')) run.view.shellCalls.insert(call);
    if (name == "width") run.view.width = std::stoi(value);
    if (name == "programs") run.sites.programs.push_back(value);
    if (name == "source") run.sites.source = value;
    if (name == "program") run.program = value;
    if (name == "dir") run.dir = value;
  }
  return run;
}

int engineMain(const std::vector<std::string>& args) {
  if (args.empty() || (args[0] != "view" && args[0] != "pictures"))
    return usage("view or pictures?");
  const bool pictures = args[0] == "pictures";
  Run run;
  std::string tracePath, record, tablePath, out, answersPath;
  std::vector<std::string> descriptors;
  bool terminal = false;
  for (std::size_t i = 1; i < args.size(); i++) {
    const std::string& a = args[i];
    // Takes the next argument as the option's value and moves i past it, so that the loop does not
    // read it again as an option or a trace.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    std::optional<std::string> v;
    // This test and the next must come before the one that calls value(), which uses up an
    // argument: tested later, --terminal would swallow the trace name after it.
    if (a == "--terminal") {
      terminal = true;
    } else if (!a.starts_with("--") || a == "-") {
      if (!tracePath.empty()) return usage("one trace only");
      tracePath = a;
    } else if (!(v = value())) {
      return usage(a + " needs a value");
    } else if (a == "--calls") {
      for (const std::string& call : split(*v, ',')) run.view.shown.insert(call);
    } else if (a == "--shell-calls") {
      for (const std::string& call : split(*v, ',')) run.view.shellCalls.insert(call);
    } else if (a == "--fd") {
      descriptors.push_back(*v);
    } else if (a == "--table") {
      tablePath = *v;
    } else if (a == "--width") {
      run.view.width = std::atoi(v->c_str());
      if (run.view.width != 0 && run.view.width < 20)
        return usage("--width must be 0 or at least 20");
    } else if (a == "--programs") {
      run.sites.programs.push_back(withSlash(*v));
    } else if (a == "--source") {
      run.sites.source = withSlash(*v);
    } else if (a == "--record") {
      record = *v;
    } else if (a == "--answers") {
      answersPath = *v;
    } else if (a == "--program") {
      run.program = *v;
    } else if (a == "--dir") {
      run.dir = *v;
    } else if (a == "--out") {
      out = *v;
    } else {
      return usage("unknown option " + a);
    }
  }
  if (tracePath.empty()) return usage("which trace?");
  if (pictures && (run.program.empty() || out.empty()))
    return usage("pictures needs --program and --out");
  // Descriptor N of the traced command as descriptor M of process PID: "1=4711/1".
  for (const std::string& d : descriptors) {
    // In "1=4711/1" equals is 1 and slash is 6, so the process is the 4 characters from 2 on. atoi
    // stops at the "=", which makes the text before it the key.
    const std::size_t equals = d.find('='), slash = d.find('/');
    if (equals == std::string::npos || slash == std::string::npos || slash < equals)
      return usage("--fd takes N=PID/M, not " + d);
    // /proc is read before the trace, since reading a FIFO lasts until strace has ended, when the
    // process may be gone. A descriptor that cannot be looked up is left out of the table.
    if (auto found = descriptorOf(d.substr(equals + 1, slash - equals - 1),
                                  std::atoi(d.c_str() + slash + 1)))
      run.first[std::atoi(d.c_str())] = *found;
  }
  if (!tablePath.empty()) {
    const auto table = readFile(tablePath);
    if (!table) {
      std::cerr << "strace-replay: cannot read the table " << tablePath << "\n";
      return 1;
    }
    // Replaces the whole table, including what --fd put there; --terminal below in turn replaces
    // this one.
    run.first = readTable(*table);
  }
  // The trace may come through a FIFO: it is read to its end, when strace has ended.
  std::optional<std::string> text;
  if (tracePath == "-")
    text = std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  else
    text = readFile(tracePath);
  if (!text) {
    std::cerr << "strace-replay: cannot read the trace " << tracePath << "\n";
    return 1;
  }
  run.trace = std::move(*text);
  // Has to follow the reading of the trace, because the terminal's name is taken from its text.
  if (terminal) run.first = terminalTable(run.trace);

  if (pictures) {
    const Pictures drawn = drawPictures(run);
    // Saved before the error is looked at, so a run that gives no pictures is still recorded. The
    // answers are empty because drawPictures asks no tools.
    if (!record.empty()) saveRun(record, run, "");
    if (!drawn.error.empty()) {
      std::cerr << "strace-replay: " << drawn.error << "\n";
      return 1;
    }
    if (!writeFile(out + "-before.dot", drawn.before) || !writeFile(out + ".dot", drawn.after)) {
      std::cerr << "strace-replay: cannot write " << out << ".dot\n";
      return 1;
    }
    return 0;
  }
  // With --answers, binutils' answers as a recorded run kept them.
  std::vector<std::string> unanswered;
  const std::unique_ptr<Tools> system =
      answersPath.empty() ? systemTools()
                          : recordedTools(readFile(answersPath).value_or(""), unanswered);
  std::string answers;
  // Wraps the tools chosen above and is used only with --record. Its answers are complete only
  // once showView has run, so saveRun comes after it.
  const std::unique_ptr<Tools> recording = recordingTools(*system, answers);
  std::cout << showView(run, record.empty() ? *system : *recording);
  for (const std::string& question : unanswered)
    std::cerr << "strace-replay: no recorded answer to " << question << "\n";
  if (!record.empty()) saveRun(record, run, answers);
  // The flush makes a failed write to standard output show in the exit status.
  return std::cout.flush() ? 0 : 1;
}

}  // namespace trace
