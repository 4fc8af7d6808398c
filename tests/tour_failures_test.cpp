// The failure tour (./tour --failures) shows, for each program, one command for each row
// of the table below, in that order, each holding its row's key and giving exactly its
// output and status. Every label that a manual page lists under EXIT STATUS is shown by
// its program's step, every injected failure is marked as such, and the tour leaves
// nothing behind.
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

// One command of a step: a distinctive piece of what the tour shows after "$ ", what it
// prints (standard error in place) and its status. A key such as "prlimit --nproc=0
// ./twinproc" is in the ordinary user's command and in root's, which runs it as nobody.
struct Command {
  std::string step;
  std::string key;
  Text output;
  int status = 0;
};

const std::string shim = "LD_PRELOAD=./faultshim.so ";
const std::string noSpace = perrorLine("write error", ENOSPC);
const std::string fruits = "parent received [apple\nfig\npear\n]\n";
const std::string beforeFork = R"(before fork, pid=[0-9]+, ppid=[0-9]+, value=100 \(0x[0-9a-f]+\))";
const std::string usageLine = "usage : ./";

const std::vector<Command> commands = {
    {.step = "greeter", .key = "> /dev/full", .output = noSpace, .status = 1},
    {.step = "greeter", .key = ">&-", .output = perrorLine("write error", EBADF), .status = 1},

    {.step = "lineecho",
     .key = "< .",
     .output = perrorLine("read error", EISDIR) + "exit \n",
     .status = 1},
    {.step = "lineecho",
     .key = "<&-",
     .output = perrorLine("read error", EBADF) + "exit \n",
     .status = 1},
    {.step = "lineecho", .key = "yes |", .output = noSpace, .status = 1},

    {.step = "arglist", .key = "> /dev/full", .output = noSpace, .status = 1},

    {.step = "argmean", .key = "> /dev/full", .output = noSpace, .status = 1},
    {.step = "argmean",
     .key = "2147483647 1",
     .output = "argv[0]=./argmean\nargv[1]=2147483647\nargv[2]=1\navg=1073741824.000000\n",
     .status = 0},

    {.step = "rawwrite",
     .key = "./rawwrite",
     .output = usageLine + "rawwrite output_file \n",
     .status = 1},
    {.step = "rawwrite",
     .key = "missing.txt",
     .output = perrorLine("open error", ENOENT),
     .status = 1},
    {.step = "rawwrite",
     .key = "./rawwrite .",
     .output = perrorLine("open error", EISDIR),
     .status = 1},
    {.step = "rawwrite", .key = "./rawwrite /dev/full", .output = noSpace, .status = 1},
    {.step = "rawwrite", .key = "> notes.txt && : > counts", .output = "", .status = 0},
    {.step = "rawwrite",
     .key = "FAULT_SHORT=5",
     .output = "hello world\nt is longer than twelve\nwrite 2\nclose 1\n",
     .status = 0},

    {.step = "streamwrite",
     .key = "./streamwrite",
     .output = usageLine + "streamwrite output_file \n",
     .status = 1},
    {.step = "streamwrite",
     .key = "nowhere/out.txt",
     .output = perrorLine("open error", ENOENT),
     .status = 1},
    {.step = "streamwrite",
     .key = "./streamwrite /dev/full",
     .output = perrorLine("close error", ENOSPC) + "I write on the standart output \n",
     .status = 1},
    {.step = "streamwrite", .key = ">&-", .output = perrorLine("write error", EBADF), .status = 1},

    {.step = "twinproc",
     .key = "prlimit --nproc=0 ./twinproc",
     .output = MatchesRegex(perrorLine("fork", EAGAIN) + beforeFork + "\n"),
     .status = 1},
    {.step = "twinproc", .key = "./twinproc > /dev/full &", .output = noSpace, .status = 1},
    // With SIGCHLD ignored the kernel reaps the child, and waitpid, once it has ended,
    // finds none.
    {.step = "twinproc",
     .key = "--ignore-signal=CHLD ./twinproc > twin.out &",
     .output = perrorLine("waitpid", ECHILD),
     .status = 1},
    {.step = "twinproc",
     .key = "cat twin.out",
     .output = MatchesRegex(beforeFork +
                            "\nafter fork in the parent, child=[0-9]+, pid=[0-9]+, ppid=[0-9]+, "
                            "value=1100 \\(0x[0-9a-f]+\\)\n"),
     .status = 0},

    {.step = "filesort", .key = "./filesort", .output = perrorLine("open", ENOENT), .status = 1},
    {.step = "filesort",
     .key = "ls results",
     .output = "ls: cannot access 'results': No such file or directory\n",
     .status = 2},
    {.step = "filesort", .key = "> animals && mkdir results", .output = "", .status = 0},
    {.step = "filesort", .key = "./filesort", .output = perrorLine("open", EISDIR), .status = 1},
    {.step = "filesort", .key = "rmdir results", .output = "", .status = 0},
    {.step = "filesort",
     .key = "PATH=/nowhere",
     .output = perrorLine("execvp", ENOENT),
     .status = 1},
    {.step = "filesort", .key = "stat -c", .output = "0 bytes: results\n", .status = 0},
    {.step = "filesort", .key = "<&-", .output = "ant\nzebra\n", .status = 0},
    {.step = "filesort",
     .key = "FAULT_FUNCTION=dup2 FAULT_ERRNO=EINTR",
     .output = perrorLine("dup2", EINTR),
     .status = 1},
    {.step = "filesort",
     .key = "FAULT_FUNCTION=close FAULT_ERRNO=EIO",
     .output = perrorLine("close", EIO),
     .status = 1},

    {.step = "unpackrun",
     .key = "./unpackrun",
     .output = usageLine + "unpackrun file_to_unzip \n",
     .status = 1},
    {.step = "unpackrun",
     .key = "PATH=/nowhere",
     .output = perrorLine("execvp error", ENOENT),
     .status = 1},
    {.step = "unpackrun",
     .key = "./unpackrun -l",
     .output = "unzip:  cannot find or open ./-l, ./-l.zip or ./-l.ZIP.\n",
     .status = 9},

    {.step = "chantalk", .key = "ulimit -n 4", .output = perrorLine("pipe", EMFILE), .status = 1},
    {.step = "chantalk",
     .key = "prlimit --nproc=0 ./chantalk",
     .output = perrorLine("fork", EAGAIN),
     .status = 1},
    {.step = "chantalk", .key = "> /dev/full", .output = noSpace + noSpace, .status = 1},
    {.step = "chantalk",
     .key = "--ignore-signal=CHLD",
     .output = perrorLine("waitpid", ECHILD),
     .status = 1},
    {.step = "chantalk",
     .key = "FAULT_FUNCTION=read FAULT_PROCESS=parent FAULT_ERRNO=EINTR",
     .output = perrorLine("read", EINTR),
     .status = 1},

    {.step = "pairtalk", .key = "ulimit -n 4", .output = perrorLine("pipe", EMFILE), .status = 1},
    {.step = "pairtalk",
     .key = "prlimit --nproc=0 ./pairtalk",
     .output = perrorLine("fork", EAGAIN),
     .status = 1},
    {.step = "pairtalk", .key = "> /dev/full", .output = noSpace + noSpace, .status = 1},
    {.step = "pairtalk",
     .key = "--ignore-signal=CHLD",
     .output = perrorLine("waitpid", ECHILD),
     .status = 1},
    {.step = "pairtalk",
     .key = "FAULT_FUNCTION=read FAULT_PROCESS=child FAULT_CALL=2 FAULT_ERRNO=EINTR",
     .output =
         perrorLine("read", EINTR) + "child received [first message from parent to child\n]\n",
     .status = 128 + SIGPIPE},

    {.step = "sortfeed",
     .key = "./sortfeed",
     .output = usageLine + "sortfeed file_to_unzip \n",
     .status = 1},
    {.step = "sortfeed", .key = "> fruits", .output = "", .status = 0},
    {.step = "sortfeed", .key = "ulimit -n 4", .output = perrorLine("pipe", EMFILE), .status = 1},
    {.step = "sortfeed",
     .key = "prlimit --nproc=0 ./sortfeed fruits",
     .output = perrorLine("fork", EAGAIN),
     .status = 1},
    {.step = "sortfeed",
     .key = "./sortfeed missing",
     .output = perrorLine("open", ENOENT),
     .status = 1},
    {.step = "sortfeed",
     .key = "PATH=/nowhere",
     .output = perrorLine("execvp", ENOENT),
     .status = 1},
    {.step = "sortfeed",
     .key = "./sortfeed .",
     .output = "sort: read failed: -: Is a directory\n",
     .status = 1},
    {.step = "sortfeed", .key = "> /dev/full", .output = noSpace, .status = 1},
    {.step = "sortfeed", .key = "<&-", .output = fruits, .status = 0},
    {.step = "sortfeed",
     .key = "--ignore-signal=CHLD",
     .output = perrorLine("waitpid", ECHILD) + fruits,
     .status = 1},
    {.step = "sortfeed",
     .key = "FAULT_FUNCTION=dup2 FAULT_PROCESS=child FAULT_ERRNO=EINTR",
     .output = perrorLine("dup2", EINTR),
     .status = 1},
    {.step = "sortfeed",
     .key = "FAULT_FUNCTION=read FAULT_PROCESS=parent FAULT_ERRNO=EINTR",
     .output = perrorLine("read", EINTR),
     .status = 1},

    {.step = "notepass",
     .key = "prlimit --nproc=0 ./notepass",
     .output = perrorLine("thread create", EAGAIN),
     .status = 1},
    {.step = "notepass", .key = "> /dev/full", .output = noSpace, .status = 1},
    {.step = "notepass",
     .key = "FAULT_FUNCTION=pthread_join FAULT_ERRNO=EDEADLK",
     .output =
         perrorLine("thread join", EDEADLK) + "thread reading msg: main thread writing to msg\n",
     .status = 1},

    {.step = "parmatmul",
     .key = "./parmatmul 100",
     .output = "usage: ./parmatmul size nb_threads\n",
     .status = 1},
    {.step = "parmatmul",
     .key = "./parmatmul 46341 1",
     .output = "./parmatmul: size must lie between -46340 and 46340\n",
     .status = 1},
    {.step = "parmatmul",
     .key = "ulimit -v 262144; ./parmatmul 46340 1",
     .output = perrorLine("matrix A", ENOMEM),
     .status = 1},
    {.step = "parmatmul",
     .key = "ulimit -v 819200; ./parmatmul 8192 1",
     .output = perrorLine("matrix B", ENOMEM),
     .status = 1},
    {.step = "parmatmul",
     .key = "ulimit -v 1331200; ./parmatmul 8192 1",
     .output = perrorLine("matrix C", ENOMEM),
     .status = 1},
    {.step = "parmatmul",
     .key = "ulimit -v 262144; ./parmatmul 4 2147483647",
     .output = perrorLine("thread records", ENOMEM),
     .status = 1},
    {.step = "parmatmul",
     .key = "prlimit --nproc=0 ./parmatmul 100 2",
     .output = perrorLine("thread create", EAGAIN),
     .status = 1},
    {.step = "parmatmul", .key = "> /dev/full", .output = noSpace, .status = 1},
    {.step = "parmatmul",
     .key = "FAULT_FUNCTION=pthread_join FAULT_ERRNO=EDEADLK",
     .output = perrorLine("thread join", EDEADLK),
     .status = 1},
};

// Row by row, the key each row expects and the command the tour showed in its place, with
// "!" where the key is not in it.
std::string pairing(const std::vector<const Command*>& rows,
                    const std::vector<tour::Shown>& shown) {
  std::string text;
  for (size_t i = 0; i < std::max(rows.size(), shown.size()); i++) {
    const bool fits = i < rows.size() && i < shown.size() &&
                      shown[i].command.find(rows[i]->key) != std::string::npos;
    text += (fits ? "\n    " : "\n  ! ") + std::to_string(i + 1) + ". expected " +
            (i < rows.size() ? "a command with \"" + rows[i]->key + "\"" : "no command") +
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
    if (row.step == step) rows.push_back(&row);
  // A sanitizer's shadow memory does not fit under the address-space limits: there those
  // runs end otherwise than the step expects, and the tour says so and ends with 1.
  const bool unfit = harness::sanitized && std::any_of(rows.begin(), rows.end(), [](auto* row) {
                       return row->key.find("ulimit -v") != std::string::npos;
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
    EXPECT_THAT(shown[i].command, ::testing::HasSubstr(rows[i]->key))
        << "the command in the place of row " << i + 1 << ":" << pairing(rows, shown);
    if (harness::sanitized && rows[i]->key.find("ulimit -v") != std::string::npos) continue;
    EXPECT_THAT(shown[i].output, rows[i]->output);
    EXPECT_EQ(shown[i].status, rows[i]->status);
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
  for (const Command& row : commands) inCommands.insert(row.step);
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

TEST_F(FailureTour, RunsTheNamedStepsAlone) {
  harness::Result r = failures({"sortfeed", "greeter"});
  ASSERT_TRUE(r.exited(0));
  std::map<std::string, std::string> found = tour::sections(r.out);
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(tour::exits(found["greeter"]), (std::vector<int>{1, 1}));
  EXPECT_LT(r.out.find("== greeter"), r.out.find("== sortfeed")) << "in the tour's own order";
}

}  // namespace
