// What the command strace-replay does with its arguments, for the command and its tests
// alike: the view of a trace, and the pictures of one, each from a run as it was recorded.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pictures.h"
#include "replay.h"
#include "sites.h"
#include "view.h"

namespace trace {

// A traced run as the engine reads it: the trace, the table its first process started
// with, and what to show of it.
struct Run {
  std::string trace{};
  Table first{};
  ViewOptions view{};
  SiteOptions sites{};
  std::string program{};  // the pictures: the program's name, and where it ran
  std::string dir{};
};

// The view of a run, with the lines of code from `tools` (none when the trace has no
// stack traces).
std::string showView(const Run& run, Tools& tools);

// The two pictures of a run: the earlier moment's, then the later one's; or why none.
struct Pictures {
  std::string before{}, after{};
  std::string error{};
};
Pictures drawPictures(const Run& run);

// A table written one descriptor a line: "N<TAB>OBJECT<TAB>MODE" (MODE may be empty).
Table readTable(const std::string& text);
std::string writeTable(const Table& table);
// The table of a command run on a pseudo-terminal: 0, 1 and 2 on the first terminal the
// trace names (/dev/pts/N), each open for reading and writing.
Table terminalTable(const std::string& trace);
// Descriptor `fd` of process `pid` as /proc shows it, with its access mode.
std::optional<Descriptor> descriptorOf(const std::string& pid, int fd);

// A recorded run: DIR/trace, DIR/table, DIR/options (one option a line, "NAME VALUE") and
// DIR/answers (the tools' answers, as recordingTools writes them).
bool saveRun(const std::string& dir, const Run& run, const std::string& answers);
std::optional<Run> loadRun(const std::string& dir, std::string& answers);

// The command line: strace-replay view|pictures [OPTION...] TRACE. Returns its status.
int engineMain(const std::vector<std::string>& args);

}  // namespace trace
