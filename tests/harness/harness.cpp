#include "harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "memory_check.h"
#include "runtree.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace harness {

namespace {

constexpr uid_t nobody = 65534;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Pipe makePipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  return {Fd(ends[0]), Fd(ends[1])};
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// --- Places the unprivileged user and the dynamic loader can use ------------------------

// Whether the user "nobody" can pass through every directory on the way to `path`.
bool othersCanReach(const fs::path& path) {
  std::error_code error;
  const fs::path full = fs::weakly_canonical(path, error);
  if (error) return false;
  for (fs::path at = full.parent_path();; at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
    if (at == at.root_path()) return true;
  }
}

// LD_PRELOAD splits its list at blanks and colons.
bool preloadable(const fs::path& path) {
  return path.string().find_first_of(" :") == std::string::npos;
}

// The first of the shared temporary directories that this process can write in and every
// user can reach; their paths have no blank or colon. Nothing when none will do.
std::optional<fs::path> sharedDirectory() {
  static const std::optional<fs::path> shared = []() -> std::optional<fs::path> {
    for (const char* dir : {"/tmp", "/var/tmp", "/dev/shm"})
      if (::access(dir, W_OK | X_OK) == 0 && othersCanReach(fs::path(dir) / "x")) return dir;
    return std::nullopt;
  }();
  return shared;
}

// A directory for each test's files. When the tests run as root, the user nobody must be
// able to reach it: the system's temporary directory where that allows it, else a shared
// one.
std::optional<fs::path> reachableBase() {
  const fs::path temporary = fs::temp_directory_path();
  const bool writable = ::access(temporary.c_str(), W_OK | X_OK) == 0;
  if (writable && (::geteuid() != 0 || othersCanReach(temporary / "x"))) return temporary;
  return sharedDirectory();
}

// A directory, made once for this test process and removed when it ends, that every user
// can reach and whose path has no blank or colon. It holds copies of the programs and
// tools for runs that cannot use them where the build put them.
class Stage {
 public:
  static Stage& get() {
    static Stage stage;
    return stage;
  }
  bool usable() const { return !base_.empty(); }

  // `file` itself if it can be used as asked, else a copy of it here; "" if neither.
  std::string place(const std::string& file, bool needReachable, bool needPreloadable) {
    const bool fine =
        (!needReachable || othersCanReach(file)) && (!needPreloadable || preloadable(file));
    if (fine) return file;
    std::lock_guard lock(mutex_);
    if (dir_.empty() && !base_.empty()) {
      std::string pattern = base_ + "/demo-stage-" + std::to_string(::getpid()) + "-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) return "";
      dir_ = pattern;
      tree::removeOnAbort(dir_);
      fs::permissions(dir_, fs::perms(0755));
    }
    if (dir_.empty()) return "";
    const fs::path copy = dir_ / fs::path(file).filename();
    std::error_code error;
    if (!fs::exists(copy, error)) {
      fs::copy_file(file, copy, error);
      if (error) return "";
      fs::permissions(copy, fs::perms(0755), error);
    }
    return copy.string();
  }

 private:
  Stage() : base_(sharedDirectory().value_or("").string()) {}
  ~Stage() {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  std::string base_;
  fs::path dir_;
  std::mutex mutex_;
};

// --- The steps of a run ------------------------------------------------------------------

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The program's environment: the C locale, its PATH, the sanitizers' options, and the
// fault shim's settings.
std::vector<std::string> environment(const Launch& launch, const std::string& shim,
                                     const std::string& counts, const std::string& mark) {
  const Conditions& when = launch.when;
  std::vector<std::string> env{"LC_ALL=C"};
  switch (when.path) {
    case Search::System:
      env.push_back("PATH=" + std::string(systemPath));
      break;
    case Search::FakesFirst:
      env.push_back("PATH=" + launch.fakeBin.string() + ":" + std::string(systemPath));
      break;
    case Search::FakesOnly:
      env.push_back("PATH=" + launch.fakeBin.string());
      break;
    case Search::None:
      break;
  }
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (launch.env.count(name) != 0) continue;  // the launch's own value replaces it
    const char* inherited = std::getenv(name);
    std::string value = inherited ? inherited : "";
    // The leak check at exit needs a thread and a descriptor of its own, which the limits
    // under test forbid.
    if (!when.limits.empty() && std::string_view(name) == "ASAN_OPTIONS")
      value += value.empty() ? "detect_leaks=0" : ":detect_leaks=0";
    if (!value.empty()) env.push_back(std::string(name) + "=" + value);
  }
  if (!shim.empty())
    for (std::string& setting : faults::shimSettings(when, shim, counts))
      env.push_back(std::move(setting));
  // The run's mark, and the mark of whatever started the test program (the lab's, the
  // tour's), so that what ends those ends the run's processes too.
  env.push_back(mark);
  if (const char* outer = std::getenv("TOUR_RUN"); outer && launch.env.count("TOUR_RUN") == 0)
    env.push_back("TOUR_RUN=" + std::string(outer));
  if (!launch.tmpdir.empty() && launch.env.count("TMPDIR") == 0)
    env.push_back("TMPDIR=" + launch.tmpdir.string());
  for (const auto& [name, value] : launch.env) env.push_back(name + "=" + value);
  return env;
}

// The program's standard input and output, and the ends the harness keeps of them.
struct Streams {
  Fd childIn, childOut;  // what the program gets as 0 and 1 (closed when unset)
  Fd terminal;           // the pseudo-terminal's master side
  Fd feed;               // the writing end of the input pipe
  Fd out;                // the reading end of the output pipe
  Pipe err;              // standard error, always a pipe
  Fd outFile;            // Output::File
};

Streams openStreams(const Launch& launch) {
  const Conditions& when = launch.when;
  Streams s;
  s.err = makePipe();
  Fd slave;
  if (when.input == Input::Terminal || when.output == Output::Terminal) {
    s.terminal.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!s.terminal || ::grantpt(s.terminal.get()) != 0 || ::unlockpt(s.terminal.get()) != 0)
      throw std::runtime_error("cannot open a pseudo-terminal");
    slave.reset(::open(::ptsname(s.terminal.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios mode{};
    ::tcgetattr(slave.get(), &mode);
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // bytes as the program wrote them
    // Typed input is not echoed, so the output is the program's alone.
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL);
    ::tcsetattr(slave.get(), TCSANOW, &mode);
  }
  switch (when.input) {
    case Input::Bytes:
    case Input::Repeated: {
      Pipe in = makePipe();
      s.childIn = std::move(in.read);
      s.feed = std::move(in.write);
      break;
    }
    case Input::Closed:
      break;
    case Input::Directory:
      s.childIn.reset(::open(launch.cwd.empty() ? "." : launch.cwd.c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      break;
    case Input::Terminal:
      s.childIn.reset(::dup(slave.get()));
      break;
  }
  switch (when.output) {
    case Output::Pipe: {
      Pipe out = makePipe();
      s.childOut = std::move(out.write);
      s.out = std::move(out.read);
      break;
    }
    case Output::BrokenPipe:
      s.childOut = std::move(makePipe().write);
      break;
    case Output::File:
      s.outFile.reset(::memfd_create("stdout", MFD_CLOEXEC));
      s.childOut.reset(::dup(s.outFile.get()));
      break;
    case Output::DevFull:
      s.childOut.reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
      break;
    case Output::Closed:
      break;
    case Output::Terminal:
      s.childOut.reset(::dup(slave.get()));
      break;
  }
  return s;
}

// Everything the child does between fork and exec: only async-signal-safe calls.
[[noreturn]] void startChild(const Launch& launch, const Streams& s, const std::vector<int>& joins,
                             const std::vector<rlimit>& bounds, pid_t parent, char* path,
                             char** argv, char** envp) {
  const Conditions& when = launch.when;
  ::setpgid(0, 0);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);  // the keeper's, not its
  ::signal(SIGPIPE, when.ignoreSigpipe ? SIG_IGN : SIG_DFL);
  for (int procs : joins)
    if (::write(procs, "0\n", 2) != 2) _exit(126);
  // Parked on high numbers first, so that none is overwritten while 0, 1 and 2 are set.
  constexpr int parkedIn = 103, parkedOut = 104, parkedErr = 105;
  const int in = s.childIn.get(), out = s.childOut.get();
  if (in >= 0) ::dup2(in, parkedIn);
  if (out >= 0) ::dup2(out, parkedOut);
  ::dup2(s.err.write.get(), parkedErr);
  if (in >= 0)
    ::dup2(parkedIn, 0);
  else
    ::close(0);
  if (out >= 0)
    ::dup2(parkedOut, 1);
  else
    ::close(1);
  ::dup2(parkedErr, 2);
  ::close_range(3, ~0U, 0);
  if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) _exit(126);
  if (when.umask) ::umask(*when.umask);
  if (when.unprivileged && ::geteuid() == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) _exit(126);
  }
  // The program dies with the test process (or with the thread that forked it), even by
  // SIGKILL. After the setuid, which clears it; a test process already gone leaves it
  // nobody to wait for. Its own children do not inherit it: the run's tree ends them.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) _exit(126);
  for (const Limit& limit : when.limits) {
    rlimit value{limit.value, limit.value};
    if (::setrlimit(static_cast<__rlimit_resource>(limit.resource), &value) != 0) _exit(126);
  }
  for (size_t i = 0; i < bounds.size(); i++) {
    // RLIMIT_FSIZE, then RLIMIT_AS (boundsOf).
    if (bounds[i].rlim_cur != RLIM_INFINITY &&
        ::setrlimit(i == 0 ? RLIMIT_FSIZE : RLIMIT_AS, &bounds[i]) != 0)
      _exit(126);
  }
  ::execve(path, argv, envp);
  static constexpr char message[] = "harness: execve of the program failed\n";
  ssize_t ignored = ::write(2, message, sizeof message - 1);
  (void)ignored;
  _exit(127);
}

// Feeds the input and collects the output until the program has ended and its output is
// closed, or the time limit has passed.
void pump(const Launch& launch, Streams& s, Session& session, tree::RunTree& tree, Result& result) {
  const Conditions& when = launch.when;
  const pid_t pid = result.pid;
  const bool terminalOut = when.output == Output::Terminal;
  int outFd = terminalOut ? s.terminal.get() : s.out.get();
  // A terminal used for input only is still drained, so that nothing written to it blocks.
  int termFd = s.terminal && !terminalOut ? s.terminal.get() : -1;
  int errFd = s.err.read.get();
  const std::string& bytes = when.stdinBytes;
  if (bytes.empty()) s.feed.reset();
  int inFd = s.feed.get();
  for (int fd : {outFd, inFd, termFd, errFd})
    if (fd >= 0) setNonBlocking(fd);

  size_t written = 0;
  const auto deadline = Clock::now() + launch.timeout;
  std::optional<Clock::time_point> exitedAt;
  std::array<char, 65536> chunk{};
  for (;;) {
    if (!exitedAt) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        result.status = st;
        exitedAt = Clock::now();
      }
    }
    // Output still open after the end belongs to processes left behind; reap() sees them.
    if (exitedAt && ((outFd < 0 && errFd < 0) || Clock::now() - *exitedAt > 2s)) break;
    if (Clock::now() > deadline) {
      result.timedOut = true;
      result.blockedIn = tree.blockedIn();
      tree.end();
      if (!exitedAt) ::waitpid(pid, &result.status, 0);
      break;
    }
    std::vector<pollfd> fds;
    for (int fd : {outFd, errFd, termFd})
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    if (inFd >= 0) fds.push_back({inFd, POLLOUT, 0});
    ::poll(fds.data(), fds.size(), 20);
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == inFd) {
        ssize_t n = ::write(inFd, bytes.data() + written, bytes.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        const bool readerGone = n < 0 && errno != EAGAIN;
        if (written == bytes.size() && when.input == Input::Repeated) written = 0;
        if (readerGone || written == bytes.size()) {
          s.feed.reset();
          inFd = -1;
        }
        continue;
      }
      ssize_t n = ::read(p.fd, chunk.data(), chunk.size());
      if (n > 0) {
        std::string_view got(chunk.data(), static_cast<size_t>(n));
        const size_t room = outputLimit - result.out.size() - result.err.size();
        if (got.size() > room) {
          got = got.substr(0, room);
          result.outputCut = true;
        }
        if (p.fd == errFd)
          result.err.append(got);
        else if (p.fd == outFd) {
          result.out.append(got);
          session.append(got);
        }
      } else if (n == 0 || errno != EAGAIN) {  // end of stream, or EIO from a closed terminal
        if (p.fd == outFd)
          outFd = -1;
        else if (p.fd == errFd)
          errFd = -1;
        else
          termFd = -1;
      }
    }
    // Output into a file is watched by its size.
    struct stat file {};
    if (s.outFile && ::fstat(s.outFile.get(), &file) == 0 &&
        static_cast<size_t>(file.st_size) > outputLimit - result.err.size())
      result.outputCut = true;
    if (result.outputCut) {
      tree.end();
      if (!exitedAt) ::waitpid(pid, &result.status, 0);
      break;
    }
  }
  if (s.outFile) {
    // pread, at offsets of its own: the file's offset is shared with the program's
    // descriptor, and a process of its group that is still dying of the SIGKILL above may
    // finish a write and move it.
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(s.outFile.get(), chunk.data(), chunk.size(), at)) > 0) {
      at += n;
      const size_t room = outputLimit - result.out.size() - result.err.size();
      result.outputCut = result.outputCut || static_cast<size_t>(n) > room;
      result.out.append(chunk.data(), std::min(static_cast<size_t>(n), room));
      if (static_cast<size_t>(n) >= room) break;
    }
  }
}

// Whatever the program started, in any process group or session, must have ended with it
// (allowing a moment for a child that is still seeing its channel close); the rest is
// killed and reported.
void reap(tree::RunTree& tree, Result& result) {
  const auto graceEnd = Clock::now() + 3s;
  for (;;) {
    tree::reapAdopted();
    if (tree.members().empty()) return;
    if (Clock::now() > graceEnd) break;
    std::this_thread::sleep_for(10ms);
  }
  result.leftBehind = true;
  tree.end();
}

void report(const Launch& launch, const Result& result) {
  if (result.timedOut)
    ADD_FAILURE() << launch.path << " did not end within " << launch.timeout.count() << " ms"
                  << (result.blockedIn.empty() ? "" : "; it was blocked:\n" + result.blockedIn);
  if (result.leftBehind) ADD_FAILURE() << launch.path << " left processes running after it ended";
  if (result.outputCut)
    ADD_FAILURE() << launch.path << " wrote more than " << (outputLimit >> 20)
                  << " MiB of output; it was stopped there and its output cut";
}

// The shim writes "function count" lines when the started process ends.
std::map<std::string, int> readCounts(const fs::path& file) {
  std::map<std::string, int> counts;
  std::ifstream in(file);
  std::string name;
  int count = 0;
  while (in >> name >> count) counts[name] = count;
  return counts;
}

std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

std::string program(std::string_view name) {
  const char* bin = std::getenv("HARNESS_BIN");
  return std::string(bin != nullptr && *bin != '\0' ? bin : HARNESS_BIN_DIR) + "/" +
         std::string(name);
}
std::string tool(std::string_view name) {
  return std::string(HARNESS_TOOL_DIR) + "/" + std::string(name);
}

::testing::AssertionResult Result::exited(int code) const {
  if (WIFEXITED(status) && WEXITSTATUS(status) == code) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected exit " << code << ", got " << describe();
}

::testing::AssertionResult Result::signalled(int sig) const {
  if (WIFSIGNALED(status) && WTERMSIG(status) == sig) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected signal " << sig << ", got " << describe();
}

std::string Result::describe() const {
  std::string text = timedOut ? "timed out, " : "";
  if (outputCut) text += "output cut, ";
  text += statusText(status);
  if (!err.empty()) text += ", stderr: " + ::testing::PrintToString(err);
  if (!blockedIn.empty()) text += "; at the time limit:\n" + blockedIn;
  return text;
}

void PrintTo(const Result& result, std::ostream* os) { *os << result.describe(); }

namespace {

// An argument as a shell would need it typed: quoted when it holds a blank or is empty.
std::string shellWord(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\n'\"\\$`*?[]|&;<>(){}#~") == std::string::npos)
    return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string limitText(const Limit& limit) {
  const std::string n = std::to_string(limit.value);
  const bool unlimited = limit.value == RLIM_INFINITY;
  switch (limit.resource) {
    case RLIMIT_NOFILE:
      return "a limit of " + n + " open descriptors (ulimit -n " + n + ")";
    case RLIMIT_NPROC:
      return "a limit of " + n + " processes for its user (ulimit -u " + n + ")";
    case RLIMIT_CORE:
      return unlimited          ? "core images of any size (ulimit -c unlimited)"
             : limit.value == 0 ? "no core image (ulimit -c 0)"
                                : "core images up to " + n + " bytes";
    case RLIMIT_AS:
      return "an address space of at most " + std::to_string(limit.value >> 20) +
             " MiB (ulimit -v " + std::to_string(limit.value >> 10) + ")";
    default:
      return "resource limit " + std::to_string(limit.resource) + " at " + n;
  }
}

// The first lines of a long text, for a message.
std::string excerpt(const std::string& text) {
  constexpr size_t most = 600;
  if (text.size() <= most) return ::testing::PrintToString(text);
  return ::testing::PrintToString(text.substr(0, most)) + "... (" + std::to_string(text.size()) +
         " bytes in all, " + std::to_string(splitLines(text).size()) + " lines)";
}

// What differs between an expected text and a run's, in the learner's terms; "" if
// nothing does.
std::string difference(std::string_view what, const Text& expected, const std::string& got) {
  ::testing::StringMatchResultListener why;
  if (expected.MatchAndExplain(got, &why)) return "";
  std::ostringstream text;
  text << what << " differs:\n  expected:     ";
  if (expected.exact())
    text << excerpt(*expected.exact());
  else
    expected.DescribeTo(&text);
  text << "\n  your program: " << excerpt(got);
  if (!why.str().empty()) text << " (" << why.str() << ")";
  text << "\n";
  if (expected.exact()) {
    const std::vector<std::string> want = splitLines(*expected.exact()), have = splitLines(got);
    if (want.size() + have.size() > 2 && want.size() <= 400 && have.size() <= 400) {
      text << "  line by line (- expected, + your program):\n";
      std::istringstream diff(::testing::internal::edit_distance::CreateUnifiedDiff(want, have));
      for (std::string line; std::getline(diff, line);) text << "    " << line << "\n";
    } else if (want.size() > 400 || have.size() > 400) {
      size_t line = 0;
      while (line < want.size() && line < have.size() && want[line] == have[line]) line++;
      text << "  the first line that differs is line " << line + 1 << ": expected "
           << (line < want.size() ? ::testing::PrintToString(want[line]) : "none")
           << ", your program "
           << (line < have.size() ? ::testing::PrintToString(have[line]) : "none") << "\n";
    }
  }
  return text.str();
}

}  // namespace

std::string describe(const Conditions& when) {
  std::vector<std::string> parts;
  switch (when.input) {
    case Input::Bytes:
      if (!when.stdinBytes.empty()) parts.push_back("standard input " + excerpt(when.stdinBytes));
      break;
    case Input::Repeated:
      parts.push_back("standard input " + excerpt(when.stdinBytes) + " over and over");
      break;
    case Input::Closed:
      parts.push_back("standard input closed (<&-)");
      break;
    case Input::Directory:
      parts.push_back("standard input a directory (< .)");
      break;
    case Input::Terminal:
      parts.push_back("standard input a terminal");
      break;
  }
  switch (when.output) {
    case Output::Pipe:
      parts.push_back("standard output into a pipe");
      break;
    case Output::File:
      parts.push_back("standard output into a file");
      break;
    case Output::DevFull:
      parts.push_back("standard output on /dev/full, where every write fails with ENOSPC");
      break;
    case Output::Closed:
      parts.push_back("standard output closed (>&-)");
      break;
    case Output::BrokenPipe:
      parts.push_back("standard output a pipe whose reader has gone");
      break;
    case Output::Terminal:
      parts.push_back("standard output on a terminal");
      break;
  }
  for (const Limit& limit : when.limits) parts.push_back("under " + limitText(limit));
  if (when.unprivileged) parts.push_back("run as the user nobody");
  if (when.umask) {
    std::ostringstream mask;
    mask << "creation mask 0" << std::oct << *when.umask << " (umask)";
    parts.push_back(mask.str());
  }
  switch (when.path) {
    case Search::System:
      break;
    case Search::FakesFirst:
      parts.push_back("PATH with the test's fake commands first");
      break;
    case Search::FakesOnly:
      parts.push_back("PATH holding only the test's fake commands");
      break;
    case Search::None:
      parts.push_back("no PATH at all");
      break;
  }
  if (when.ignoreSigpipe) parts.push_back("SIGPIPE ignored");
  if (when.memoryLimit)
    parts.push_back("a memory limit of " + std::to_string(*when.memoryLimit >> 20) + " MiB");
  if (when.fault) parts.push_back(describe(*when.fault));
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

std::string describeRun(const Result& r) {
  std::string command;
  for (size_t i = 0; i < r.argv.size(); i++) {
    // Argument zero as the learner types it: the program's name.
    const std::string word = i == 0 ? fs::path(r.argv[0]).filename().string() : r.argv[i];
    command += (i == 0 ? "" : " ") + shellWord(word);
  }
  const std::string conditions = describe(r.when);
  return command + (conditions.empty() ? "" : " (" + conditions + ")");
}

::testing::AssertionResult outcomeIs(const Result& r, const Text& out, const Text& err,
                                     int status) {
  std::string wrong =
      difference("standard output", out, r.out) + difference("standard error", err, r.err);
  if (!(WIFEXITED(r.status) && WEXITSTATUS(r.status) == status))
    wrong += "exit status differs:\n  expected:     exit " + std::to_string(status) +
             "\n  your program: " + (r.timedOut ? "timed out, " : "") + statusText(r.status) + "\n";
  if (wrong.empty()) return ::testing::AssertionSuccess();
  if (r.argv.empty()) return ::testing::AssertionFailure() << wrong;
  return ::testing::AssertionFailure() << "the run: " << describeRun(r) << "\n" << wrong;
}

void expectOutcome(const Result& r, const Text& out, const Text& err, int status,
                   std::string_view note, const char* file, int line) {
  const ::testing::AssertionResult same = outcomeIs(r, out, err, status);
  if (same) return;
  std::string message = same.message();
  if (!note.empty()) message = std::string(note) + ": " + message;
  GTEST_MESSAGE_AT_(file, line, message.c_str(), ::testing::TestPartResult::kNonFatalFailure);
}

void fail(const std::string& message, const char* file, int line) {
  GTEST_MESSAGE_AT_(file, line, message.c_str(), ::testing::TestPartResult::kNonFatalFailure);
}

void expectQuicker(std::chrono::nanoseconds took, std::chrono::milliseconds limit,
                   std::string_view why, const char* file, int line) {
  if (took < limit) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  fail("the run took " + std::to_string(ms) + " ms, more than " + std::to_string(limit.count()) +
           " ms: " + std::string(why),
       file, line);
}

void expectText(std::string_view what, const Text& expected, const std::string& got,
                const char* file, int line) {
  const std::string wrong = difference(what, expected, got);
  if (wrong.empty()) return;
  GTEST_MESSAGE_AT_(file, line, wrong.c_str(), ::testing::TestPartResult::kNonFatalFailure);
}

// A row as GoogleTest names it, in a failure and in --gtest_list_tests: its name and its
// conditions, so that a row's limits and faults can be told from the list alone.
void PrintTo(const Case& row, std::ostream* os) {
  *os << row.name << " (" << describe(row.when) << ")";
}

bool Session::waitForOutput(std::string_view text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return seen_.find(text) != std::string::npos || finished_;
  }) && seen_.find(text) != std::string::npos;
}

void Session::send(std::string_view bytes) {
  if (terminal_ < 0) throw std::logic_error("send() needs Input::Terminal");
  while (!bytes.empty()) {
    ssize_t n = ::write(terminal_, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Session::outputSoFar() {
  std::lock_guard lock(mutex_);
  return seen_;
}

void Session::append(std::string_view bytes) {
  {
    std::lock_guard lock(mutex_);
    seen_.append(bytes);
  }
  changed_.notify_all();
}

void Session::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

// Whether the programs in HARNESS_BIN are a sanitizer build, though the tests are none: the
// lab runs rows against a ThreadSanitizer build of a learner's program as well, and says
// so with HARNESS_BIN_SANITIZER=thread.
namespace {
bool programsSanitized() {
  const char* given = std::getenv("HARNESS_BIN_SANITIZER");
  return given != nullptr && *given != '\0';
}
}  // namespace

std::optional<std::string> impossible(const Conditions& when) {
  const bool root = ::geteuid() == 0;
  if (when.unprivileged && root && (!reachableBase() || !Stage::get().usable()))
    return "no directory here that the user nobody can reach";
  if (faults::usesShim(when) &&
      Stage::get().place(tool("libfaultshim.so"), when.unprivileged && root, true).empty())
    return "no path without blanks for the fault shim";
  if (auto why = faults::impossible(when)) return why;
  if (when.memoryLimit && memory::memoryCgroup().place.mount.empty())
    return "no memory cgroup can be made here";
  if (when.memoryLimit && !root) return "making a memory cgroup needs root";
  for (const Limit& limit : when.limits)
    if (limit.resource == RLIMIT_AS && sanitized)
      return "the sanitizer runtimes reserve far more address space than the limit allows";
  // A ThreadSanitizer build of the programs (the lab's race rows) starts threads of its own
  // and reserves terabytes of address space: a row under a limit is the plain build's alone.
  if (programsSanitized() && (!when.limits.empty() || when.memoryLimit))
    return "a ThreadSanitizer build runs under no limit";
  // Nor does such a build take the fault shim: clang links the sanitizer's interceptors of
  // pthread_create and the rest into the program itself, where they come before any
  // preloaded library. The shim's rows are the plain build's.
  if (programsSanitized() && faults::usesShim(when))
    return "a ThreadSanitizer build takes no fault shim";
  return std::nullopt;
}

// The file-size and address-space limits of a run beyond its row's own, as setrlimit takes
// them (RLIM_INFINITY for none): the address space only where the row limits none itself,
// and never on a sanitizer build, whose runtimes reserve terabytes of it.
std::vector<rlimit> boundsOf(const Launch& launch) {
  const rlim_t fileSize = launch.fileSize.value_or(RLIM_INFINITY);
  rlim_t addressSpace = launch.addressSpace.value_or(RLIM_INFINITY);
  for (const Limit& limit : launch.when.limits)
    if (limit.resource == RLIMIT_AS) addressSpace = RLIM_INFINITY;
  if (sanitized || programsSanitized()) addressSpace = RLIM_INFINITY;
  return {{fileSize, fileSize}, {addressSpace, addressSpace}};
}

Result run(const Launch& launch) {
  tree::prepareTestProcess();
  const Conditions& when = launch.when;
  if (auto why = impossible(when)) {
    ADD_FAILURE() << "cannot run " << launch.path << ": " << *why;
    return {};
  }

  // Programs and the shim where the unprivileged user and the loader can use them.
  const bool asNobody = when.unprivileged && ::geteuid() == 0;
  std::string path = Stage::get().place(launch.path, asNobody, false);
  std::string shim, counts;
  if (faults::usesShim(when)) shim = Stage::get().place(tool("libfaultshim.so"), asNobody, true);
  if (when.countCalls) {
    const fs::path dir = launch.tmpdir.empty() ? fs::temp_directory_path() : launch.tmpdir;
    std::string pattern =
        (dir / ("demo-counts-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    Fd file(::mkstemp(pattern.data()));
    if (!file) throw std::runtime_error("mkstemp failed");
    ::fchmod(file.get(), 0666);
    counts = pattern;
  }
  tree::RunTree tree({.memory = when.memoryLimit});
  if (when.memoryLimit && !tree.memoryLimited())
    ADD_FAILURE() << "the memory cgroup could not be made";
  std::vector<std::string> argvStrings = launch.argv;
  std::vector<std::string> envStrings = environment(launch, shim, counts, tree.mark());
  // A fault injected at the system call: the program runs under strace.
  if (faults::atSystemCall(when)) faults::underStrace(launch, path, argvStrings, envStrings);
  std::vector<char*> argv = pointers(argvStrings);
  std::vector<char*> envp = pointers(envStrings);
  if (asNobody && !launch.cwd.empty() && ::chown(launch.cwd.c_str(), nobody, nobody) != 0)
    throw std::runtime_error("chown failed");
  if (asNobody && !launch.tmpdir.empty()) ::chown(launch.tmpdir.c_str(), nobody, nobody);
  const std::vector<int> joins = tree.joins();
  const std::vector<rlimit> bounds = boundsOf(launch);
  const pid_t parent = ::getpid();

  Streams streams = openStreams(launch);
  Result result;
  result.mark = tree.mark();
  result.cgroup = tree.cgroup();
  pid_t pid = 0;
  {
    const auto lock = tree::forkLock();
    pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0)
      startChild(launch, streams, joins, bounds, parent, path.data(), argv.data(), envp.data());
    tree.started(pid);
  }
  ::setpgid(pid, pid);  // also done by the child; whichever runs first wins
  result.pid = pid;
  result.argv = launch.argv;
  result.when = when;
  streams.childIn.reset();
  streams.childOut.reset();
  streams.err.write.reset();

  Session session(pid, when.input == Input::Terminal ? streams.terminal.get() : -1);
  std::thread hook;
  if (launch.during) hook = std::thread([&] { launch.during(session); });
  pump(launch, streams, session, tree, result);
  session.finish();
  if (hook.joinable()) hook.join();
  reap(tree, result);
  report(launch, result);
  if (!counts.empty()) {
    result.calls = readCounts(counts);
    ::unlink(counts.c_str());
  }
  return result;
}

std::string systemSort(const std::string& input) {
  Launch launch;
  launch.path = "/usr/bin/env";
  launch.argv = {"env", "sort"};
  launch.when.stdinBytes = input;
  Result r = run(launch);
  EXPECT_TRUE(r.exited(0)) << "sort itself failed";
  return r.out;
}

std::optional<ProcessState> processState(pid_t pid) {
  const std::optional<tree::Entry> e = tree::entryOf(pid);
  if (!e) return std::nullopt;
  return ProcessState{e->state, e->ppid};
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> found;
  for (const tree::Entry& e : tree::allProcesses())
    if (e.ppid == pid) found.push_back(e.pid);
  std::sort(found.begin(), found.end());
  return found;
}

bool waitUntil(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!holds()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

pid_t waitForChild(pid_t pid, std::chrono::milliseconds limit) {
  pid_t child = 0;
  waitUntil(
      [&] {
        const std::vector<pid_t> children = childrenOf(pid);
        child = children.empty() ? 0 : children.front();
        return child != 0;
      },
      limit);
  return child;
}

bool inSystemCall(pid_t pid, long call) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return file >> number && number == call;
}

std::string describeErrno(int error) { return std::strerror(error); }

std::string perrorLine(std::string_view label, int error) {
  return std::string(label) + ": " + describeErrno(error) + "\n";
}

std::map<std::string, std::string> withoutLeakCheck() {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  return {{"ASAN_OPTIONS", (inherited ? std::string(inherited) + ":" : "") + "detect_leaks=0"}};
}

unsigned modeOf(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

void ProgramTest::SetUp() {
  tree::prepareTestProcess();
  const fs::path base = reachableBase().value_or(fs::temp_directory_path());
  std::string pattern = (base / ("demo-test-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) FAIL() << "mkdtemp failed in " << base;
  root_ = pattern;
  tree::removeOnAbort(root_);
  fs::permissions(root_, fs::perms(0755));
  fs::create_directory(work());
  fs::create_directory(scratch());
  fs::create_directory(fakeBin());
  fs::permissions(fakeBin(), fs::perms(0777));
}

void ProgramTest::TearDown() {
  if (root_.empty()) return;
  tree::removeTree(root_);
  tree::forget(root_);
}

void ProgramTest::writeFile(const fs::path& relative, std::string_view bytes, unsigned mode) {
  const fs::path target = work() / relative;
  std::ofstream file(target, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  fs::permissions(target, static_cast<fs::perms>(mode));
}

std::string ProgramTest::readFile(const fs::path& relative) const {
  return tree::textOf(relative.is_absolute() ? relative : work() / relative);
}

bool ProgramTest::exists(const fs::path& relative) const {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(work() / relative, ignored));
}

Launch ProgramTest::launch(std::string_view name, std::vector<std::string> args,
                           Conditions when) const {
  Launch launch;
  launch.path = program(name);
  launch.argv.push_back(launch.path);
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.cwd = work();
  launch.fakeBin = fakeBin();
  launch.when = std::move(when);
  launch.tmpdir = scratch();
  launch.fileSize = rowFileSize;
  launch.addressSpace = rowAddressSpace;
  return launch;
}

Result ProgramTest::run(std::string_view name, std::vector<std::string> args,
                        Conditions when) const {
  return harness::run(launch(name, std::move(args), std::move(when)));
}

void ProgramTest::installFake(std::string_view name, std::string_view mode, int status) {
  const fs::path exe = fakeBin() / name;
  fs::copy_file(tool("fakecmd"), exe, fs::copy_options::overwrite_existing);
  fs::permissions(exe, fs::perms(0755));
  std::ofstream(exe.string() + ".conf") << mode << "\n" << status << "\n";
}

std::optional<FakeRun> ProgramTest::fakeRun(std::string_view name) const {
  const std::string base = (fakeBin() / name).string();
  std::ifstream log(base + ".log");
  if (!log) return std::nullopt;
  FakeRun run;
  for (std::string line; std::getline(log, line);) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key.rfind("argv[", 0) == 0)
      run.argv.push_back(value);
    else if (key.rfind("fd ", 0) == 0)
      run.fds[std::stoi(key.substr(3))] = value;
    else if (key == "pid")
      run.pid = static_cast<pid_t>(std::stol(value));
    else if (key == "ppid")
      run.ppid = static_cast<pid_t>(std::stol(value));
    else if (key == "cwd")
      run.cwd = value;
  }
  run.input = tree::textOf(base + ".stdin");
  return run;
}

namespace {

constexpr std::string_view anyText = "{{...}}";

// `text` as a regular expression that matches exactly it.
std::string literally(std::string_view text) {
  std::string expression;
  for (char c : text) {
    if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) expression += '\\';
    expression += c;
  }
  return expression;
}

struct Compiled {
  std::string expression;
  std::vector<std::string> names;  // the names in the order of their capturing groups
};

Compiled compile(std::string_view pattern, const Reading& how, const Bindings& known) {
  static const std::regex hole(R"(\{([A-Za-z][A-Za-z0-9_]*)(?::([A-Za-z]*))?\})");
  static const std::map<std::string, Kind> kinds = {
      {"number", Kind::Number}, {"hex", Kind::Hex}, {"word", Kind::Word}, {"text", Kind::FreeText}};
  // What a hole of each kind matches, in the order of Kind.
  static constexpr std::array<std::string_view, 4> matches = {"[0-9]+", "0x[0-9a-f]+", "[^ ,>\\n]+",
                                                              "[^\\n]*"};
  Compiled c;
  for (size_t i = 0; i < pattern.size();) {
    const std::string_view rest = pattern.substr(i);
    const bool lineStart = i == 0 || pattern[i - 1] == '\n';
    if (rest.starts_with(anyText)) {
      const std::string_view after = rest.substr(anyText.size());
      i += anyText.size();
      if (lineStart && after.empty()) {
        c.expression += "(?:[^\\n]*\\n)*[^\\n]*";  // lines, then the last one's text
      } else if (lineStart && after.starts_with('\n')) {
        c.expression += "(?:[^\\n]*\\n)*";
        i++;
      } else {
        c.expression += "[^\\n]*";
      }
      continue;
    }
    if (how.regex && rest.size() > 1 && rest[0] == '\\') {  // an escaped character: itself
      c.expression += rest.substr(0, 2);
      i += 2;
      continue;
    }
    std::match_results<std::string_view::const_iterator> m;
    if (rest[0] == '{' && std::regex_search(rest.begin(), rest.end(), m, hole,
                                            std::regex_constants::match_continuous)) {
      i += static_cast<size_t>(m.length(0));
      const std::string name = m[1];
      const auto kind = m[2].matched ? kinds.find(m[2]) : kinds.end();
      if (m[2].matched && kind == kinds.end()) {
        ADD_FAILURE() << "a hole of no known kind: " << m[0] << " in " << pattern;
        c.expression += "(?!)";  // matches nothing
        continue;
      }
      const auto earlier = std::find(c.names.begin(), c.names.end(), name);
      if (const auto value = known.find(name); value != known.end()) {
        c.expression += "(?:" + literally(value->second) + ")";
      } else if (earlier != c.names.end()) {
        c.expression += "(?:\\" + std::to_string(earlier - c.names.begin() + 1) + ")";
      } else {
        c.names.push_back(name);
        const Kind k = m[2].matched ? kind->second : how.plain;
        c.expression += "(" + std::string(matches[static_cast<size_t>(k)]) + ")";
      }
      continue;
    }
    c.expression += how.regex ? std::string(1, rest[0]) : literally(rest.substr(0, 1));
    i++;
  }
  return c;
}

}  // namespace

std::optional<Bindings> matchHoles(std::string_view pattern, std::string_view text,
                                   const Reading& how, const Bindings& known) {
  const Compiled c = compile(pattern, how, known);
  const std::regex expression(c.expression);
  std::match_results<std::string_view::const_iterator> m;
  const bool matched = how.regex ? std::regex_search(text.begin(), text.end(), m, expression)
                                 : std::regex_match(text.begin(), text.end(), m, expression);
  if (!matched) return std::nullopt;
  Bindings values = known;
  for (size_t i = 0; i < c.names.size(); i++) values[c.names[i]] = m[i + 1].str();
  if (how.distinct)
    for (auto a = values.begin(); a != values.end(); ++a)
      for (auto b = std::next(a); b != values.end(); ++b)
        if (a->second == b->second) return std::nullopt;  // two names, one value
  return values;
}

std::string linesLacking(std::string_view text, const std::vector<std::string>& patterns) {
  const std::vector<std::string> lines = splitLines(text);
  const Reading how{.regex = true, .plain = Kind::Word};
  Bindings bound;
  size_t next = 0;
  for (const std::string& pattern : patterns) {
    std::optional<Bindings> found;
    while (next < lines.size() && !(found = matchHoles(pattern, lines[next], how, bound))) next++;
    if (next == lines.size()) return "no line matching " + pattern + " after the lines before it";
    bound = *found;
    next++;
  }
  return "";
}

std::string regexOf(std::string_view pattern, const Reading& how, const Bindings& known) {
  return compile(pattern, how, known).expression;
}

void linkPrograms(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(HARNESS_BIN_DIR))
    if (entry.is_regular_file() &&
        (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none)
      fs::create_symlink(entry.path(), dir / entry.path().filename());
}

Transcript runOnTerminal(const std::vector<std::string>& commands, const fs::path& cwd,
                         std::chrono::milliseconds timeout) {
  std::string script = "exec 2>&1\n";
  for (size_t i = 0; i < commands.size(); i++)
    script += "printf '\\036%d\\n' " + std::to_string(i) + "\n" + commands[i] + "\n";
  script += "printf '\\036end\\n'\n";
  Launch launch;
  launch.path = "/bin/sh";
  launch.argv = {"sh", "-c", script};
  launch.cwd = cwd;
  launch.when.input = Input::Terminal;
  launch.when.output = Output::Terminal;
  launch.timeout = timeout;
  Transcript t;
  t.result = run(launch);
  for (const std::string& line : splitLines(t.result.out)) {
    // A command whose output does not end with a newline leaves the next marker within
    // its last line.
    const size_t marker = line.find('\036');
    if (marker != 0 && !t.printed.empty()) t.printed.back().push_back(line.substr(0, marker));
    if (marker != std::string::npos) t.printed.emplace_back();
  }
  t.complete = t.printed.size() == commands.size() + 1;
  if (t.complete) t.printed.pop_back();  // the end marker's
  return t;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string indented(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "    " + line + "\n";
  return text;
}

}  // namespace harness
