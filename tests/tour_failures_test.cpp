// The failure tour (./tour --failures) shows, for each program, one command for each row
// of the table below, in that order, each holding its row's key and giving exactly its
// output and status. Every label that a manual page lists under EXIT STATUS is shown by
// its program's step, every injected failure is marked as such, and the tour leaves
// nothing behind.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "programs_list.h"
#include "tour_run.h"

namespace {

namespace fs = std::filesystem;
using harness::perrorLine;
using harness::Text;
using ::testing::MatchesRegex;

// One command of a step, as a harness::Case: `name` the step, its one argument (its key)
// a distinctive piece of what the tour shows after "$ ", `out` what it prints (standard
// error in place), and `status` the status of the row's program: the last command's, or,
// for a command that only passes its program's output on through cat (... | cat), the
// first's. A key such as "prlimit --nproc=0 ./twinproc" is in the ordinary user's command
// and in root's, which runs it as nobody.
using Command = harness::Case;

// The key of a row.
const std::string& keyOf(const Command& row) { return row.args.at(0); }

const std::string shim = "LD_PRELOAD=./faultshim.so ";
const std::string noSpace = perrorLine("write error", ENOSPC);
const std::string fruits = "parent received [apple\nfig\npear\n]\n";
const std::string beforeFork = R"(before fork, pid=[0-9]+, ppid=[0-9]+, value=100 \(0x[0-9a-f]+\))";
const std::string usageLine = "usage : ./";

const std::vector<Command> commands = {
    {.name = "greeter", .args = {"> /dev/full"}, .out = noSpace, .status = 1},
    {.name = "greeter", .args = {">&-"}, .out = perrorLine("write error", EBADF), .status = 1},

    {.name = "lineecho",
     .args = {"< ."},
     .out = perrorLine("read error", EISDIR) + "exit \n",
     .status = 1},
    {.name = "lineecho",
     .args = {"<&-"},
     .out = perrorLine("read error", EBADF) + "exit \n",
     .status = 1},
    {.name = "lineecho", .args = {"yes |"}, .out = noSpace, .status = 1},

    {.name = "arglist", .args = {"> /dev/full"}, .out = noSpace, .status = 1},

    {.name = "argmean", .args = {"> /dev/full"}, .out = noSpace, .status = 1},
    {.name = "argmean",
     .args = {"2147483647 1"},
     .out = "argv[0]=./argmean\nargv[1]=2147483647\nargv[2]=1\navg=1073741824.000000\n",
     .status = 0},

    {.name = "rawwrite",
     .args = {"./rawwrite"},
     .out = usageLine + "rawwrite output_file \n",
     .status = 1},
    {.name = "rawwrite",
     .args = {"missing.txt"},
     .out = perrorLine("open error", ENOENT),
     .status = 1},
    {.name = "rawwrite",
     .args = {"./rawwrite ."},
     .out = perrorLine("open error", EISDIR),
     .status = 1},
    {.name = "rawwrite", .args = {"./rawwrite /dev/full"}, .out = noSpace, .status = 1},
    {.name = "rawwrite", .args = {"> notes.txt"}, .out = "", .status = 0},
    // Under a file-size limit of 5 bytes the write returns 5, and the loop's next write,
    // at the limit, raises SIGXFSZ; with the signal ignored it fails with EFBIG.
    {.name = "rawwrite",
     .args = {"prlimit --fsize=5 ./rawwrite notes.txt 2>&1 | cat"},
     .out = "",
     .status = 128 + SIGXFSZ},
    {.name = "rawwrite",
     .args = {"cat notes.txt"},
     .out = "helloext that is longer than twelve\n",
     .status = 0},
    {.name = "rawwrite",
     .args = {"--ignore-signal=XFSZ prlimit --fsize=5 ./rawwrite notes.txt 2>&1 | cat"},
     .out = perrorLine("write error", EFBIG),
     .status = 1},
    {.name = "rawwrite", .args = {"> notes.txt && : > counts"}, .out = "", .status = 0},
    {.name = "rawwrite",
     .args = {"FAULT_SHORT=5"},
     .out = "hello world\nt is longer than twelve\nwrite 2\nclose 1\n",
     .status = 0},

    {.name = "streamwrite",
     .args = {"./streamwrite"},
     .out = usageLine + "streamwrite output_file \n",
     .status = 1},
    {.name = "streamwrite",
     .args = {"nowhere/out.txt"},
     .out = perrorLine("open error", ENOENT),
     .status = 1},
    {.name = "streamwrite",
     .args = {"./streamwrite /dev/full"},
     .out = perrorLine("close error", ENOSPC) + "I write on the standart output \n",
     .status = 1},
    {.name = "streamwrite", .args = {">&-"}, .out = perrorLine("write error", EBADF), .status = 1},

    {.name = "twinproc",
     .args = {"prlimit --nproc=0 ./twinproc"},
     .out = MatchesRegex(perrorLine("fork", EAGAIN) + beforeFork + "\n"),
     .status = 1},
    {.name = "twinproc", .args = {"./twinproc > /dev/full &"}, .out = noSpace, .status = 1},
    // With SIGCHLD ignored the kernel reaps the child, and waitpid, once it has ended,
    // finds none.
    {.name = "twinproc",
     .args = {"--ignore-signal=CHLD ./twinproc > twin.out &"},
     .out = perrorLine("waitpid", ECHILD),
     .status = 1},
    {.name = "twinproc",
     .args = {"cat twin.out"},
     .out = MatchesRegex(beforeFork +
                         "\nafter fork in the parent, child=[0-9]+, pid=[0-9]+, ppid=[0-9]+, "
                         "value=1100 \\(0x[0-9a-f]+\\)\n"),
     .status = 0},

    {.name = "filesort", .args = {"./filesort"}, .out = perrorLine("open", ENOENT), .status = 1},
    {.name = "filesort",
     .args = {"ls results"},
     .out = "ls: cannot access 'results': No such file or directory\n",
     .status = 2},
    {.name = "filesort", .args = {"> animals && mkdir results"}, .out = "", .status = 0},
    {.name = "filesort", .args = {"./filesort"}, .out = perrorLine("open", EISDIR), .status = 1},
    {.name = "filesort", .args = {"rmdir results"}, .out = "", .status = 0},
    {.name = "filesort",
     .args = {"PATH=/nowhere"},
     .out = perrorLine("execvp", ENOENT),
     .status = 1},
    {.name = "filesort", .args = {"stat -c"}, .out = "0 bytes: results\n", .status = 0},
    {.name = "filesort", .args = {"<&-"}, .out = "ant\nzebra\n", .status = 0},
    {.name = "filesort",
     .args = {"FAULT_FUNCTION=dup2 FAULT_ERRNO=EINTR"},
     .out = perrorLine("dup2", EINTR),
     .status = 1},
    {.name = "filesort",
     .args = {"FAULT_FUNCTION=close FAULT_ERRNO=EIO"},
     .out = perrorLine("close", EIO),
     .status = 1},

    {.name = "unpackrun",
     .args = {"./unpackrun"},
     .out = usageLine + "unpackrun file_to_unzip \n",
     .status = 1},
    {.name = "unpackrun",
     .args = {"PATH=/nowhere"},
     .out = perrorLine("execvp error", ENOENT),
     .status = 1},
    {.name = "unpackrun",
     .args = {"./unpackrun -l"},
     .out = "unzip:  cannot find or open ./-l, ./-l.zip or ./-l.ZIP.\n",
     .status = 9},

    {.name = "chantalk", .args = {"ulimit -n 4"}, .out = perrorLine("pipe", EMFILE), .status = 1},
    {.name = "chantalk",
     .args = {"prlimit --nproc=0 ./chantalk"},
     .out = perrorLine("fork", EAGAIN),
     .status = 1},
    {.name = "chantalk", .args = {"> /dev/full"}, .out = noSpace + noSpace, .status = 1},
    {.name = "chantalk",
     .args = {"--ignore-signal=CHLD"},
     .out = perrorLine("waitpid", ECHILD),
     .status = 1},
    {.name = "chantalk",
     .args = {"FAULT_FUNCTION=read FAULT_PROCESS=parent FAULT_ERRNO=EINTR"},
     .out = perrorLine("read", EINTR),
     .status = 1},

    {.name = "pairtalk", .args = {"ulimit -n 4"}, .out = perrorLine("pipe", EMFILE), .status = 1},
    {.name = "pairtalk",
     .args = {"prlimit --nproc=0 ./pairtalk"},
     .out = perrorLine("fork", EAGAIN),
     .status = 1},
    {.name = "pairtalk", .args = {"> /dev/full"}, .out = noSpace + noSpace, .status = 1},
    {.name = "pairtalk",
     .args = {"--ignore-signal=CHLD"},
     .out = perrorLine("waitpid", ECHILD),
     .status = 1},
    // The parent dies with the child's second message unread: the child's read of the
    // socket fails, and the parent's report of the first message dies in its buffer.
    {.name = "pairtalk",
     .args = {"kill -STOP $!; sleep 1.2; kill -KILL $!"},
     .out = perrorLine("read", ECONNRESET),
     .status = 0},

    {.name = "sortfeed",
     .args = {"./sortfeed"},
     .out = usageLine + "sortfeed file_to_unzip \n",
     .status = 1},
    {.name = "sortfeed", .args = {"> fruits"}, .out = "", .status = 0},
    {.name = "sortfeed", .args = {"ulimit -n 4"}, .out = perrorLine("pipe", EMFILE), .status = 1},
    {.name = "sortfeed",
     .args = {"prlimit --nproc=0 ./sortfeed fruits"},
     .out = perrorLine("fork", EAGAIN),
     .status = 1},
    {.name = "sortfeed",
     .args = {"./sortfeed missing"},
     .out = perrorLine("open", ENOENT),
     .status = 1},
    {.name = "sortfeed",
     .args = {"PATH=/nowhere"},
     .out = perrorLine("execvp", ENOENT),
     .status = 1},
    {.name = "sortfeed",
     .args = {"./sortfeed ."},
     .out = "sort: read failed: -: Is a directory\n",
     .status = 1},
    {.name = "sortfeed", .args = {"> /dev/full"}, .out = noSpace, .status = 1},
    {.name = "sortfeed", .args = {"<&-"}, .out = fruits, .status = 0},
    {.name = "sortfeed",
     .args = {"--ignore-signal=CHLD"},
     .out = perrorLine("waitpid", ECHILD) + fruits,
     .status = 1},
    {.name = "sortfeed",
     .args = {"FAULT_FUNCTION=dup2 FAULT_PROCESS=child FAULT_ERRNO=EINTR"},
     .out = perrorLine("dup2", EINTR),
     .status = 1},
    {.name = "sortfeed",
     .args = {"FAULT_FUNCTION=read FAULT_PROCESS=parent FAULT_ERRNO=EINTR"},
     .out = perrorLine("read", EINTR),
     .status = 1},

    {.name = "notepass",
     .args = {"prlimit --nproc=0 ./notepass"},
     .out = perrorLine("thread create", EAGAIN),
     .status = 1},
    {.name = "notepass", .args = {"> /dev/full"}, .out = noSpace, .status = 1},
    {.name = "notepass",
     .args = {"FAULT_FUNCTION=pthread_join FAULT_ERRNO=EDEADLK"},
     .out = perrorLine("thread join", EDEADLK) + "thread reading msg: main thread writing to msg\n",
     .status = 1},

    {.name = "parmatmul",
     .args = {"./parmatmul 100"},
     .out = "usage: ./parmatmul size nb_threads\n",
     .status = 1},
    {.name = "parmatmul",
     .args = {"./parmatmul 46341 1"},
     .out = "./parmatmul: size must lie between -46340 and 46340\n",
     .status = 1},
    {.name = "parmatmul",
     .args = {"ulimit -v 262144; ./parmatmul 46340 1"},
     .out = perrorLine("matrix A", ENOMEM),
     .status = 1},
    {.name = "parmatmul",
     .args = {"ulimit -v 819200; ./parmatmul 8192 1"},
     .out = perrorLine("matrix B", ENOMEM),
     .status = 1},
    {.name = "parmatmul",
     .args = {"ulimit -v 1331200; ./parmatmul 8192 1"},
     .out = perrorLine("matrix C", ENOMEM),
     .status = 1},
    {.name = "parmatmul",
     .args = {"ulimit -v 262144; ./parmatmul 4 2147483647"},
     .out = perrorLine("thread records", ENOMEM),
     .status = 1},
    {.name = "parmatmul",
     .args = {"prlimit --nproc=0 ./parmatmul 100 2"},
     .out = perrorLine("thread create", EAGAIN),
     .status = 1},
    {.name = "parmatmul", .args = {"> /dev/full"}, .out = noSpace, .status = 1},
    {.name = "parmatmul",
     .args = {"FAULT_FUNCTION=pthread_join FAULT_ERRNO=EDEADLK"},
     .out = perrorLine("thread join", EDEADLK),
     .status = 1},
};

// Row by row, the key each row expects and the command the tour showed in its place, with
// "!" where the key is not in it.
std::string pairing(const std::vector<const Command*>& rows,
                    const std::vector<tour::Shown>& shown) {
  std::string text;
  for (size_t i = 0; i < std::max(rows.size(), shown.size()); i++) {
    const bool fits = i < rows.size() && i < shown.size() &&
                      shown[i].command.find(keyOf(*rows[i])) != std::string::npos;
    text += (fits ? "\n    " : "\n  ! ") + std::to_string(i + 1) + ". expected " +
            (i < rows.size() ? "a command with \"" + keyOf(*rows[i]) + "\"" : "no command") +
            ", came " + (i < shown.size() ? "\"" + shown[i].command + "\"" : "none");
  }
  return text;
}

// Whether an "injected:" notice came just before the command.
bool markedInjected(const tour::Shown& command) {
  return std::any_of(command.notices.begin(), command.notices.end(),
                     [](const std::string& notice) { return notice.rfind("injected:", 0) == 0; });
}

// The labels a manual page lists under EXIT STATUS: each ".It Li LABEL" and ".Li LABEL".
std::set<std::string> exitLabels(const fs::path& page) {
  static const std::regex label(R"(^(?:\.It )?\.Li (.+)$)");
  std::ifstream file(page);
  std::set<std::string> found;
  bool inside = false;
  for (std::string line; std::getline(file, line);) {
    if (line.rfind(".Sh ", 0) == 0) inside = line == ".Sh EXIT STATUS";
    std::smatch m;
    if (inside && std::regex_match(line, m, label)) found.insert(m[1]);
  }
  return found;
}

// Each program's failure step, with its folder: programs.list.
const std::vector<std::pair<std::string, std::string>> pages = [] {
  std::vector<std::pair<std::string, std::string>> all;
  for (const demo::ProgramEntry& entry : demo::programList)
    all.emplace_back(std::string(entry.name), std::string(entry.folder));
  return all;
}();

class FailureTour : public tour::Test {
 protected:
  harness::Result failures(std::vector<std::string> steps, std::optional<mode_t> umask = {}) {
    steps.insert(steps.begin(), "--failures");
    fs::create_directories(root() / "tmp");
    // The leak check at exit needs a thread and descriptors that the limits forbid.
    harness::Launch launch = tour::launchOf(work(), steps, (root() / "tmp").string(),
                                            HARNESS_BIN_DIR, harness::withoutLeakCheck());
    launch.when.umask = umask;
    // The tour's folder for the user nobody is named after its scratch directory.
    // Its first output comes once the scratch directory is made.
    launch.during = [&](harness::Session& session) {
      if (!session.waitForOutput("\u2501\u2501 ", std::chrono::seconds(10))) return;
      for (const auto& entry : fs::directory_iterator(root() / "tmp"))
        ownFolders = "tour-nobody." + entry.path().filename().string().substr(5) + ".";
    };
    return harness::run(launch);
  }
  // The folders for the user nobody that this test's tour made and left.
  std::set<std::string> leftFolders() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator("/tmp"))
      if (!ownFolders.empty() && entry.path().filename().string().rfind(ownFolders, 0) == 0)
        found.insert(entry.path().string());
    return found;
  }
  std::string ownFolders;
};

class FailureStep : public FailureTour,
                    public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

TEST_P(FailureStep, ShowsEveryCommandWithItsReportAndStatus) {
  const auto& [step, folder] = GetParam();
  harness::Result r = failures({step});
  std::vector<const Command*> rows;
  for (const Command& row : commands)
    if (row.name == step) rows.push_back(&row);
  // A sanitizer's shadow memory does not fit under the address-space limits: there those
  // runs end otherwise than the step expects, and the tour says so and ends with 1.
  const bool unfit = harness::sanitized && std::any_of(rows.begin(), rows.end(), [](auto* row) {
                       return keyOf(*row).find("ulimit -v") != std::string::npos;
                     });
  if (unfit)
    ASSERT_TRUE(harness::outcomeIs(r, ::testing::_, ::testing::EndsWith(" in: " + step + "\n"), 1));
  else
    ASSERT_TRUE(r.exited(0)) << r.out << r.err;
  std::map<std::string, std::string> found = tour::sections(r.out);
  ASSERT_EQ(found.count(step), 1u) << "no failure step for " << step;
  // A command that a step gains or loses fails here, as does one whose row's key it lacks.
  const std::vector<tour::Shown> shown = tour::commandsIn(found[step]);
  ASSERT_EQ(shown.size(), rows.size())
      << "the step shows another number of commands than it has rows:" << pairing(rows, shown);
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(shown[i].command);
    EXPECT_THAT(shown[i].command, ::testing::HasSubstr(keyOf(*rows[i])))
        << "the command in the place of row " << i + 1 << ":" << pairing(rows, shown);
    if (harness::sanitized && keyOf(*rows[i]).find("ulimit -v") != std::string::npos) continue;
    EXPECT_THAT(shown[i].output, rows[i]->out);
    // A program whose output only passes through cat: its status, and cat's 0.
    const bool throughCat = shown[i].command.ends_with(" | cat");
    EXPECT_EQ(throughCat ? shown[i].statuses.front() : shown[i].status, rows[i]->status);
    if (throughCat) {
      EXPECT_EQ(shown[i].statuses, (std::vector<int>{shown[i].statuses[0], 0}));
    }
    const bool injects = shown[i].command.rfind(shim, 0) == 0;
    EXPECT_EQ(markedInjected(shown[i]), injects) << "an injected failure, and only one, says so";
  }
  // Each label of the manual page's EXIT STATUS starts some line of the step's output.
  for (const std::string& label : exitLabels(fs::path(HARNESS_SOURCE_DIR) / folder / (step + ".1")))
    EXPECT_NE(("\n" + found[step]).find("\n" + label + ": "), std::string::npos)
        << "the step shows no report labelled " << label;
  EXPECT_EQ(found.size(), 1u);
  EXPECT_TRUE(fs::is_empty(work())) << "the tour works only in its scratch directory";
  EXPECT_TRUE(fs::is_empty(root() / "tmp")) << "the scratch directory is removed";
  EXPECT_EQ(leftFolders(), std::set<std::string>{}) << "the copies the user nobody ran are removed";
}

INSTANTIATE_TEST_SUITE_P(
    Tour, FailureStep, ::testing::ValuesIn(pages),
    [](const ::testing::TestParamInfo<std::pair<std::string, std::string>>& row) {
      return row.param.first;
    });

// A step the failure tour lists without a row here, or a row for a step it does not
// list, fails.
TEST(FailureTourList, HasARowForEachStepAndAStepForEachRow) {
  std::set<std::string> inTour, inPages, inCommands;
  for (const auto& [step, programs] : tour::listed("failures")) inTour.insert(step);
  for (const auto& [step, folder] : pages) inPages.insert(step);
  for (const Command& row : commands) inCommands.insert(row.name);
  EXPECT_EQ(inTour, inPages);
  EXPECT_EQ(inTour, inCommands);
}

// As root the copies for the user nobody are readable and executable by nobody, whatever
// the creation mask: fork fails as the step shows, not the start of the copy.
TEST_F(FailureTour, RunsTheCopiesForNobodyWhateverTheUmask) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root runs copies as nobody";
  harness::Result r = failures({"twinproc"}, 077);
  ASSERT_TRUE(r.exited(0)) << r.out;
  const std::vector<tour::Shown> shown = tour::commandsIn(tour::sections(r.out)["twinproc"]);
  ASSERT_FALSE(shown.empty()) << r.out;
  EXPECT_THAT(shown[0].output, ::testing::StartsWith(perrorLine("fork", EAGAIN)));
  EXPECT_EQ(leftFolders(), std::set<std::string>{});
}

// As root, that the runs under a process limit run as nobody is said once in a tour.
TEST_F(FailureTour, SaysOnceThatRootRunsThemAsNobody) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root runs copies as nobody";
  harness::Result r = failures({"twinproc", "notepass"});
  ASSERT_TRUE(r.exited(0)) << r.out;
  const std::string said = "as the user nobody";
  EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(said), r.out.rfind(said)) << r.out;
  EXPECT_EQ(leftFolders(), std::set<std::string>{});
}

// The path that follows `label` on a line of its own at the end of `out`, "" if none.
std::string keptPath(const std::string& out, const std::string& label) {
  const size_t at = out.rfind("\n" + label);
  if (at == std::string::npos) return "";
  const size_t from = at + 1 + label.size();
  return out.substr(from, out.find('\n', from) - from);
}

// As root, with --keep, the folder of the runs as nobody is kept too and named before the
// scratch directory, and a command run there can be typed again as it stands, in the
// kept scratch directory (which nobody cannot reach): it goes into that folder itself.
TEST_F(FailureTour, KeepsTheFolderOfTheRunsAsNobodyWithTheirCommands) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root runs copies as nobody";
  harness::Result r = failures({"--keep", "twinproc"});
  ASSERT_TRUE(r.exited(0)) << r.out;
  const std::string folder = keptPath(r.out, "the folder of the runs as the user nobody is kept: ");
  const std::string scratch = keptPath(r.out, "the scratch directory is kept: ");
  ASSERT_NE(folder, "") << r.out;
  ASSERT_NE(scratch, "") << r.out;
  EXPECT_THAT(r.out, ::testing::EndsWith("\nthe scratch directory is kept: " + scratch + "\n"));
  EXPECT_EQ(leftFolders(), std::set<std::string>{folder}) << "the one folder, kept";
  const std::vector<tour::Shown> shown = tour::commandsIn(tour::sections(r.out)["twinproc"]);
  ASSERT_FALSE(shown.empty());
  EXPECT_THAT(shown[0].command, ::testing::StartsWith("cd " + folder + " && setpriv "));
  harness::Launch again;
  again.path = "/bin/bash";
  again.argv = {"bash", "--norc", "-c", "exec 2>&1\n" + shown[0].command};
  again.cwd = scratch;
  again.env = {{"LC_ALL", "C"}};
  const harness::Result typed = harness::run(again);
  EXPECT_TRUE(harness::outcomeIs(
      typed, MatchesRegex(perrorLine("fork", EAGAIN) + beforeFork + "\n"), "", 1));
  fs::remove_all(folder);
  fs::remove_all(scratch);
}

TEST_F(FailureTour, RunsTheNamedStepsAlone) {
  harness::Result r = failures({"sortfeed", "greeter"});
  ASSERT_TRUE(r.exited(0));
  std::map<std::string, std::string> found = tour::sections(r.out);
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(tour::exits(found["greeter"]), (std::vector<int>{1, 1}));
  EXPECT_LT(r.out.find("== greeter"), r.out.find("== sortfeed")) << "in the tour's own order";
}

}  // namespace
