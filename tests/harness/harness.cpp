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
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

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

// The test process adopts the orphans of the programs it starts, so that a child left
// running by a program can be found, reaped and reported.
void becomeSubreaper() {
  static const bool done = [] { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }();
  (void)done;
}

bool groupAlive(pid_t pgid) {
  int st = 0;
  while (::waitpid(-pgid, &st, WNOHANG) > 0) {
  }
  return ::kill(-pgid, 0) == 0;
}

class RunningSession : public Session {
 public:
  RunningSession(pid_t pid, int terminal) : pid_(pid), terminal_(terminal) {}
  pid_t pid() const override { return pid_; }

  bool waitForOutput(std::string_view text, std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return seen_.find(text) != std::string::npos || finished_;
    }) && seen_.find(text) != std::string::npos;
  }

  void send(std::string_view bytes) override {
    if (terminal_ < 0) throw std::logic_error("send() needs Input::Terminal");
    while (!bytes.empty()) {
      ssize_t n = ::write(terminal_, bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  std::string outputSoFar() override {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  void append(std::string_view bytes) {
    {
      std::lock_guard lock(mutex_);
      seen_.append(bytes);
    }
    changed_.notify_all();
  }

  void finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
  }

 private:
  pid_t pid_;
  int terminal_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string seen_;
  bool finished_ = false;
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Everything the child does between fork and exec: only async-signal-safe calls.
[[noreturn]] void startChild(const Launch& launch, int in, int out, int err, char* path, char** argv,
                             char** envp) {
  ::setpgid(0, 0);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, launch.ignoreSigpipe ? SIG_IGN : SIG_DFL);
  // Parked on high numbers first, so that none is overwritten while 0, 1 and 2 are set.
  constexpr int parkedIn = 103, parkedOut = 104, parkedErr = 105;
  if (in >= 0) ::dup2(in, parkedIn);
  if (out >= 0) ::dup2(out, parkedOut);
  ::dup2(err, parkedErr);
  if (in >= 0) ::dup2(parkedIn, 0); else ::close(0);
  if (out >= 0) ::dup2(parkedOut, 1); else ::close(1);
  ::dup2(parkedErr, 2);
  ::close_range(3, ~0U, 0);
  if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) _exit(126);
  if (launch.unprivileged && ::geteuid() == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) _exit(126);
  }
  for (const Limit& limit : launch.limits) {
    rlimit value{limit.value, limit.value};
    if (::setrlimit(static_cast<__rlimit_resource>(limit.resource), &value) != 0) _exit(126);
  }
  ::execve(path, argv, envp);
  static constexpr char message[] = "harness: execve of the program failed\n";
  ssize_t ignored = ::write(2, message, sizeof message - 1);
  (void)ignored;
  _exit(127);
}

}  // namespace

std::string program(std::string_view name) { return std::string(HARNESS_BIN_DIR) + "/" + std::string(name); }
std::string tool(std::string_view name) { return std::string(HARNESS_TOOL_DIR) + "/" + std::string(name); }

bool Result::exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
bool Result::signalled(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }

std::string Result::describe() const {
  std::ostringstream text;
  if (timedOut) text << "timed out, ";
  if (WIFEXITED(status)) text << "exit " << WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) text << "signal " << WTERMSIG(status);
  else text << "status " << status;
  if (!err.empty()) text << ", stderr: " << ::testing::PrintToString(err);
  return text.str();
}

std::string describeErrno(int error) { return std::strerror(error); }

std::string perrorLine(std::string_view label, int error) {
  return std::string(label) + ": " + describeErrno(error) + "\n";
}

Result run(const Launch& launch) {
  becomeSubreaper();

  // Argument vector and environment, prepared before fork.
  std::vector<std::string> argvStrings = launch.argv;
  std::vector<std::string> envStrings{"LC_ALL=C"};
  if (launch.searchPath) envStrings.push_back("PATH=" + *launch.searchPath);
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (launch.env.count(name) != 0) continue;  // the launch's own value replaces the inherited one
    std::string value = std::getenv(name) ? std::getenv(name) : "";
    // The leak check at exit needs a thread and a descriptor of its own, which the limits
    // under test forbid.
    if (!launch.limits.empty() && std::string_view(name) == "ASAN_OPTIONS") value += value.empty() ? "detect_leaks=0" : ":detect_leaks=0";
    if (!value.empty()) envStrings.push_back(std::string(name) + "=" + value);
  }
  if (launch.fault) {
    const Fault& f = *launch.fault;
    envStrings.push_back("LD_PRELOAD=" + tool("libfaultshim.so"));
    envStrings.push_back("FAULT_FUNCTION=" + f.function);
    envStrings.push_back("FAULT_CALL=" + std::to_string(f.call));
    envStrings.push_back("FAULT_ERRNO=" + std::to_string(f.error));
    envStrings.push_back("FAULT_PROCESS=" + f.process);
    envStrings.push_back("FAULT_SHORT=" + std::to_string(f.shortCount));
  }
  for (const auto& [name, value] : launch.env) envStrings.push_back(name + "=" + value);
  std::string path = launch.path;
  std::vector<char*> argv = pointers(argvStrings);
  std::vector<char*> envp = pointers(envStrings);

  if (launch.unprivileged && ::geteuid() == 0 && !launch.cwd.empty()) {
    if (::chown(launch.cwd.c_str(), nobody, nobody) != 0) throw std::runtime_error("chown failed");
  }

  // Descriptors the child will see as 0, 1 and 2, and the ends this process keeps.
  Fd childIn, childOut, terminalMaster, terminalSlave;
  Pipe inPipe, outPipe, errPipe = makePipe();
  Fd outFile;
  const bool terminal = launch.input == Input::Terminal || launch.output == Output::Terminal;
  if (terminal) {
    terminalMaster.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!terminalMaster || ::grantpt(terminalMaster.get()) != 0 || ::unlockpt(terminalMaster.get()) != 0)
      throw std::runtime_error("cannot open a pseudo-terminal");
    terminalSlave.reset(::open(::ptsname(terminalMaster.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios mode{};
    ::tcgetattr(terminalSlave.get(), &mode);
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // bytes on the terminal as the program wrote them
    // Typed input is not echoed, so the output is the program's alone.
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL);
    ::tcsetattr(terminalSlave.get(), TCSANOW, &mode);
  }
  switch (launch.input) {
    case Input::Bytes: inPipe = makePipe(); childIn.reset(::dup(inPipe.read.get())); inPipe.read.reset(); break;
    case Input::Closed: break;
    case Input::Directory: childIn.reset(::open(launch.cwd.empty() ? "." : launch.cwd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); break;
    case Input::Terminal: childIn.reset(::dup(terminalSlave.get())); break;
  }
  switch (launch.output) {
    case Output::Pipe: outPipe = makePipe(); childOut.reset(::dup(outPipe.write.get())); outPipe.write.reset(); break;
    case Output::File:
      outFile.reset(::memfd_create("stdout", MFD_CLOEXEC));
      childOut.reset(::dup(outFile.get()));
      break;
    case Output::DevFull: childOut.reset(::open("/dev/full", O_WRONLY | O_CLOEXEC)); break;
    case Output::Closed: break;
    case Output::Terminal: childOut.reset(::dup(terminalSlave.get())); break;
  }

  Result result;
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) startChild(launch, childIn.get(), childOut.get(), errPipe.write.get(), path.data(), argv.data(), envp.data());
  ::setpgid(pid, pid);  // also done by the child; whichever runs first wins
  result.pid = pid;
  childIn.reset();
  childOut.reset();
  terminalSlave.reset();
  errPipe.write.reset();

  RunningSession session(pid, launch.input == Input::Terminal ? terminalMaster.get() : -1);
  std::thread hook;
  if (launch.during) hook = std::thread([&] { launch.during(session); });

  // Pump input and output until the program has ended and its output is closed.
  int outFd = launch.output == Output::Pipe ? outPipe.read.get() : launch.output == Output::Terminal ? terminalMaster.get() : -1;
  int inFd = inPipe.write ? inPipe.write.get() : -1;
  // A terminal used for input only is still drained, so that nothing the program writes
  // to it can block.
  int termFd = terminal && outFd != terminalMaster.get() ? terminalMaster.get() : -1;
  for (int fd : {outFd, inFd, termFd, errPipe.read.get()}) if (fd >= 0) setNonBlocking(fd);
  size_t written = 0;
  if (inFd >= 0 && launch.stdinBytes.empty()) { inPipe.write.reset(); inFd = -1; }
  const auto deadline = Clock::now() + launch.timeout;
  std::optional<Clock::time_point> exitedAt;
  bool reaped = false;
  int errFd = errPipe.read.get();
  std::array<char, 65536> chunk{};
  for (;;) {
    if (!reaped) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        reaped = true;
        result.status = st;
        exitedAt = Clock::now();
      }
    }
    const bool outputsOpen = outFd >= 0 || errFd >= 0;
    if (reaped && (!outputsOpen || Clock::now() - *exitedAt > 2s)) break;
    if (Clock::now() > deadline) {
      result.timedOut = true;
      ::kill(-pid, SIGKILL);
      if (!reaped) {
        ::waitpid(pid, &result.status, 0);
        reaped = true;
      }
      break;
    }
    std::vector<pollfd> fds;
    for (int fd : {outFd, errFd, termFd}) if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    if (inFd >= 0) fds.push_back({inFd, POLLOUT, 0});
    ::poll(fds.data(), fds.size(), 20);
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == inFd) {
        ssize_t n = ::write(inFd, launch.stdinBytes.data() + written, launch.stdinBytes.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN) written = launch.stdinBytes.size();  // reader gone
        if (written == launch.stdinBytes.size()) { inPipe.write.reset(); inFd = -1; }
        continue;
      }
      ssize_t n = ::read(p.fd, chunk.data(), chunk.size());
      if (n > 0) {
        std::string_view bytes(chunk.data(), static_cast<size_t>(n));
        if (p.fd == errFd) result.err.append(bytes);
        else if (p.fd == outFd) { result.out.append(bytes); session.append(bytes); }
      } else if (n == 0 || errno != EAGAIN) {  // end of stream, or EIO from a closed terminal
        if (p.fd == outFd) outFd = -1;
        else if (p.fd == errFd) errFd = -1;
        else termFd = -1;
      }
    }
  }
  session.finish();
  if (hook.joinable()) hook.join();

  if (launch.output == Output::File) {
    ::lseek(outFile.get(), 0, SEEK_SET);
    ssize_t n;
    while ((n = ::read(outFile.get(), chunk.data(), chunk.size())) > 0) result.out.append(chunk.data(), static_cast<size_t>(n));
  }

  // Whatever the program started must have ended with it (allowing a moment for a
  // child that is still seeing its channel close).
  const auto graceEnd = Clock::now() + 3s;
  while (groupAlive(pid) && Clock::now() < graceEnd) std::this_thread::sleep_for(10ms);
  if (groupAlive(pid)) {
    result.leftBehind = true;
    ::kill(-pid, SIGKILL);
    while (groupAlive(pid)) std::this_thread::sleep_for(5ms);
  }

  if (result.timedOut) ADD_FAILURE() << launch.path << " did not end within " << launch.timeout.count() << " ms";
  if (result.leftBehind) ADD_FAILURE() << launch.path << " left processes running after it ended";
  return result;
}

std::string systemSort(const std::string& input) {
  Launch launch;
  launch.path = "/usr/bin/env";
  launch.argv = {"env", "sort"};
  launch.stdinBytes = input;
  Result r = run(launch);
  EXPECT_TRUE(r.exited(0)) << "sort itself failed: " << r.describe();
  return r.out;
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold blanks, so read after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::sort(found.begin(), found.end());
  return found;
}

pid_t waitForChild(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  do {
    if (auto children = childrenOf(pid); !children.empty()) return children.front();
    std::this_thread::sleep_for(5ms);
  } while (Clock::now() < end);
  return 0;
}

void ProgramTest::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "demo-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) FAIL() << "mkdtemp failed";
  root_ = pattern;
  fs::permissions(root_, fs::perms(0755));
  fs::create_directory(work());
  fs::create_directory(fakeBin());
  fs::permissions(fakeBin(), fs::perms(0777));
}

void ProgramTest::TearDown() {
  if (root_.empty()) return;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(root_, ignored)) {
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored))
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(root_, ignored);
}

void ProgramTest::writeFile(const fs::path& relative, std::string_view bytes, unsigned mode) {
  const fs::path target = work() / relative;
  std::ofstream file(target, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  fs::permissions(target, static_cast<fs::perms>(mode));
}

std::string ProgramTest::readFile(const fs::path& relative) const {
  std::ifstream file(relative.is_absolute() ? relative : work() / relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool ProgramTest::exists(const fs::path& relative) const {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(work() / relative, ignored));
}

Launch ProgramTest::start(std::string_view name, std::vector<std::string> args) const {
  Launch launch;
  launch.path = program(name);
  launch.argv.push_back(launch.path);
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.cwd = work();
  return launch;
}

fs::path ProgramTest::installFake(std::string_view name, std::string_view mode, int status) {
  const fs::path exe = fakeBin() / name;
  fs::copy_file(tool("fakecmd"), exe, fs::copy_options::overwrite_existing);
  fs::permissions(exe, fs::perms(0755));
  std::ofstream(exe.string() + ".conf") << mode << "\n" << status << "\n";
  return exe.string() + ".log";
}

std::vector<std::string> ProgramTest::fakeLog(std::string_view name) const {
  std::ifstream file((fakeBin() / name).string() + ".log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

std::string ProgramTest::fakeInput(std::string_view name) const {
  return readFile((fakeBin() / name).string() + ".stdin");
}

std::string ProgramTest::pathWithFakes() const { return fakeBin().string() + ":" + std::string(systemPath); }

}  // namespace harness
