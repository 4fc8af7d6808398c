// The failure tour (./tour --failures) shows, for each program, the commands of the
// table below in that order, each with exactly this output and status. Every label that
// a manual page lists under EXIT STATUS is shown by its program's step, every injected
// failure is marked as such, and the tour leaves nothing behind.
#include <grp.h>
#include <pwd.h>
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
#include "tour_run.h"

namespace {

namespace fs = std::filesystem;
using harness::perrorLine;
using harness::Text;
using ::testing::MatchesRegex;

// One command of a step: what the tour shows after "$ ", what it prints (standard error
// in place) and its status.
struct Command {
  std::string step;
  std::string command;
  Text output;
  int status = 0;
};

// A command run under a process limit of zero; root, whom the limit does not bind, runs it
// as the user nobody.
std::string fewProcesses(const std::string& command) {
  const std::string limited = "prlimit --nproc=0 " + command;
  if (::geteuid() != 0) return limited;
  const passwd* nobody = ::getpwnam("nobody");
  const group* itsGroup = nobody ? ::getgrgid(nobody->pw_gid) : nullptr;
  const std::string name = itsGroup ? itsGroup->gr_name : "nogroup";
  return "setpriv --reuid=nobody --regid=" + name + " --clear-groups " + limited;
}

const std::string shim = "LD_PRELOAD=./faultshim.so ";
const std::string noSpace = perrorLine("write error", ENOSPC);
const std::string fruits = "parent received [apple\nfig\npear\n]\n";
const std::string beforeFork = R"(before fork, pid=[0-9]+, ppid=[0-9]+, value=100 \(0x[0-9a-f]+\))";
const std::string usageLine = "usage : ./";

const std::vector<Command> commands = {
    {"greeter", "./greeter > /dev/full", noSpace, 1},
    {"greeter", "./greeter >&-", perrorLine("write error", EBADF), 1},

    {"lineecho", "./lineecho < .", perrorLine("read error", EISDIR) + "exit \n", 1},
    {"lineecho", "./lineecho <&-", perrorLine("read error", EBADF) + "exit \n", 1},
    {"lineecho", "yes | ./lineecho > /dev/full", noSpace, 1},

    {"arglist", "./arglist one two > /dev/full", noSpace, 1},

    {"argmean", "./argmean 1 2 > /dev/full", noSpace, 1},
    {"argmean", "./argmean 2147483647 1",
     "argv[0]=./argmean\nargv[1]=2147483647\nargv[2]=1\navg=1073741824.000000\n", 0},

    {"rawwrite", "./rawwrite", usageLine + "rawwrite output_file \n", 1},
    {"rawwrite", "./rawwrite missing.txt", perrorLine("open error", ENOENT), 1},
    {"rawwrite", "./rawwrite .", perrorLine("open error", EISDIR), 1},
    {"rawwrite", "./rawwrite /dev/full", noSpace, 1},
    {"rawwrite", "printf 'old text that is longer than twelve\\n' > notes.txt && : > counts", "",
     0},
    {"rawwrite",
     shim + "FAULT_FUNCTION=write FAULT_SHORT=5 FAULT_COUNTS=counts ./rawwrite notes.txt && cat "
            "notes.txt counts",
     "hello world\nt is longer than twelve\nwrite 2\nclose 1\n", 0},

    {"streamwrite", "./streamwrite", usageLine + "streamwrite output_file \n", 1},
    {"streamwrite", "./streamwrite nowhere/out.txt", perrorLine("open error", ENOENT), 1},
    {"streamwrite", "./streamwrite /dev/full",
     perrorLine("close error", ENOSPC) + "I write on the standart output \n", 1},
    {"streamwrite", "./streamwrite out.txt >&-", perrorLine("write error", EBADF), 1},

    {"twinproc", fewProcesses("./twinproc"),
     MatchesRegex(perrorLine("fork", EAGAIN) + beforeFork + "\n"), 1},
    {"twinproc",
     "./twinproc > /dev/full & until child=$(pgrep -P $!); do sleep 0.1; done; kill -TERM "
     "$child; wait $!",
     noSpace, 1},
    // With SIGCHLD ignored the kernel reaps the child, and waitpid, once it has ended,
    // finds none.
    {"twinproc",
     "env --ignore-signal=CHLD ./twinproc > twin.out & until child=$(pgrep -P $!); do sleep "
     "0.1; done; kill -TERM $child; wait $!",
     perrorLine("waitpid", ECHILD), 1},
    {"twinproc", "cat twin.out",
     MatchesRegex(beforeFork + "\nafter fork in the parent, child=[0-9]+, pid=[0-9]+, ppid=[0-9]+, "
                               "value=1100 \\(0x[0-9a-f]+\\)\n"),
     0},

    {"filesort", "./filesort", perrorLine("open", ENOENT), 1},
    {"filesort", "ls results", "ls: cannot access 'results': No such file or directory\n", 2},
    {"filesort", "printf 'zebra\\nant\\n' > animals && mkdir results", "", 0},
    {"filesort", "./filesort", perrorLine("open", EISDIR), 1},
    {"filesort", "rmdir results", "", 0},
    {"filesort", "PATH=/nowhere ./filesort", perrorLine("execvp", ENOENT), 1},
    {"filesort", "stat -c '%s bytes: %n' results", "0 bytes: results\n", 0},
    {"filesort", "./filesort <&- && cat results", "ant\nzebra\n", 0},
    {"filesort", shim + "FAULT_FUNCTION=dup2 FAULT_ERRNO=EINTR ./filesort",
     perrorLine("dup2", EINTR), 1},
    {"filesort", shim + "FAULT_FUNCTION=close FAULT_ERRNO=EIO ./filesort", perrorLine("close", EIO),
     1},

    {"unpackrun", "./unpackrun", usageLine + "unpackrun file_to_unzip \n", 1},
    {"unpackrun", "PATH=/nowhere ./unpackrun sample.zip", perrorLine("execvp error", ENOENT), 1},
    {"unpackrun", "./unpackrun -l", "unzip:  cannot find or open ./-l, ./-l.zip or ./-l.ZIP.\n", 9},

    {"chantalk", "(ulimit -n 4; ./chantalk)", perrorLine("pipe", EMFILE), 1},
    {"chantalk", fewProcesses("./chantalk"), perrorLine("fork", EAGAIN), 1},
    {"chantalk", "./chantalk > /dev/full", noSpace + noSpace, 1},
    {"chantalk", "env --ignore-signal=CHLD ./chantalk > /dev/null", perrorLine("waitpid", ECHILD),
     1},
    {"chantalk", shim + "FAULT_FUNCTION=read FAULT_PROCESS=parent FAULT_ERRNO=EINTR ./chantalk",
     perrorLine("read", EINTR), 1},

    {"pairtalk", "(ulimit -n 4; ./pairtalk)", perrorLine("pipe", EMFILE), 1},
    {"pairtalk", fewProcesses("./pairtalk"), perrorLine("fork", EAGAIN), 1},
    {"pairtalk", "./pairtalk > /dev/full", noSpace + noSpace, 1},
    {"pairtalk", "env --ignore-signal=CHLD ./pairtalk > /dev/null", perrorLine("waitpid", ECHILD),
     1},
    {"pairtalk",
     shim +
         "FAULT_FUNCTION=read FAULT_PROCESS=child FAULT_CALL=2 FAULT_ERRNO=EINTR ./pairtalk pause",
     perrorLine("read", EINTR) + "child received [first message from parent to child\n]\n",
     128 + SIGPIPE},

    {"sortfeed", "./sortfeed", usageLine + "sortfeed file_to_unzip \n", 1},
    {"sortfeed", R"(printf "pear\napple\nfig\n" > fruits)", "", 0},
    {"sortfeed", "(ulimit -n 4; ./sortfeed fruits)", perrorLine("pipe", EMFILE), 1},
    {"sortfeed", fewProcesses("./sortfeed fruits"), perrorLine("fork", EAGAIN), 1},
    {"sortfeed", "./sortfeed missing", perrorLine("open", ENOENT), 1},
    {"sortfeed", "PATH=/nowhere ./sortfeed fruits", perrorLine("execvp", ENOENT), 1},
    {"sortfeed", "./sortfeed .", "sort: read failed: -: Is a directory\n", 1},
    {"sortfeed", "./sortfeed fruits > /dev/full", noSpace, 1},
    {"sortfeed", "./sortfeed fruits <&-", fruits, 0},
    {"sortfeed", "env --ignore-signal=CHLD ./sortfeed fruits",
     perrorLine("waitpid", ECHILD) + fruits, 1},
    {"sortfeed",
     shim + "FAULT_FUNCTION=dup2 FAULT_PROCESS=child FAULT_ERRNO=EINTR ./sortfeed fruits",
     perrorLine("dup2", EINTR), 1},
    {"sortfeed",
     shim + "FAULT_FUNCTION=read FAULT_PROCESS=parent FAULT_ERRNO=EINTR ./sortfeed fruits",
     perrorLine("read", EINTR), 1},

    {"notepass", fewProcesses("./notepass"), perrorLine("thread create", EAGAIN), 1},
    {"notepass", "./notepass > /dev/full", noSpace, 1},
    {"notepass", shim + "FAULT_FUNCTION=pthread_join FAULT_ERRNO=EDEADLK ./notepass",
     perrorLine("thread join", EDEADLK) + "thread reading msg: main thread writing to msg\n", 1},

    {"parmatmul", "./parmatmul 100", "usage: ./parmatmul size nb_threads\n", 1},
    {"parmatmul", "./parmatmul 46341 1", "./parmatmul: size must lie between -46340 and 46340\n",
     1},
    {"parmatmul", "(ulimit -v 262144; ./parmatmul 46340 1)", perrorLine("matrix A", ENOMEM), 1},
    {"parmatmul", "(ulimit -v 819200; ./parmatmul 8192 1)", perrorLine("matrix B", ENOMEM), 1},
    {"parmatmul", "(ulimit -v 1331200; ./parmatmul 8192 1)", perrorLine("matrix C", ENOMEM), 1},
    {"parmatmul", "(ulimit -v 262144; ./parmatmul 4 2147483647)",
     perrorLine("thread records", ENOMEM), 1},
    {"parmatmul", fewProcesses("./parmatmul 100 2"), perrorLine("thread create", EAGAIN), 1},
    {"parmatmul", "./parmatmul 100 2 > /dev/full", noSpace, 1},
    {"parmatmul", shim + "FAULT_FUNCTION=pthread_join FAULT_ERRNO=EDEADLK ./parmatmul 100 2",
     perrorLine("thread join", EDEADLK), 1},
};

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

const std::vector<std::pair<std::string, std::string>> pages = {
    {"greeter", "basics"},     {"lineecho", "basics"},    {"arglist", "basics"},
    {"argmean", "basics"},     {"rawwrite", "files"},     {"streamwrite", "files"},
    {"twinproc", "processes"}, {"filesort", "processes"}, {"unpackrun", "processes"},
    {"chantalk", "channels"},  {"pairtalk", "channels"},  {"sortfeed", "channels"},
    {"notepass", "threads"},   {"parmatmul", "threads"}};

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
                       return row->command.find("ulimit -v") != std::string::npos;
                     });
  if (unfit)
    ASSERT_TRUE(harness::outcomeIs(r, ::testing::_, ::testing::EndsWith(" in: " + step + "\n"), 1));
  else
    ASSERT_TRUE(r.exited(0)) << r.out << r.err;
  std::map<std::string, std::string> found = tour::sections(r.out);
  ASSERT_EQ(found.count(step), 1u) << "no failure step for " << step;
  const std::vector<tour::Shown> shown = tour::commandsIn(found[step]);
  ASSERT_EQ(shown.size(), rows.size()) << found[step];
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(rows[i]->command);
    EXPECT_EQ(shown[i].command, rows[i]->command);
    if (harness::sanitized && rows[i]->command.find("ulimit -v") != std::string::npos) continue;
    EXPECT_THAT(shown[i].output, rows[i]->output);
    EXPECT_EQ(shown[i].status, rows[i]->status);
    const bool injects = rows[i]->command.rfind(shim, 0) == 0;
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
