#include "runtree.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "memory_check.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace harness::tree {

std::string textOf(const fs::path& file) {
  std::string text;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  std::array<char, 4096> chunk{};
  for (ssize_t n; (n = ::read(fd, chunk.data(), chunk.size())) > 0;)
    text.append(chunk.data(), static_cast<size_t>(n));
  ::close(fd);
  return text;
}

void removeTree(const fs::path& dir) {
  std::error_code ignored;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (const auto& entry : fs::recursive_directory_iterator(dir, ignored))
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored))
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(dir, ignored);
}

std::optional<Entry> entryOf(pid_t pid) {
  const std::string line = textOf("/proc/" + std::to_string(pid) + "/stat");
  // pid (comm) state ppid pgrp ...: comm may hold blanks and parentheses.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  Entry e{pid, 0, 0, '?'};
  if (!(rest >> e.state >> e.ppid >> e.pgrp)) return std::nullopt;
  return e;
}

std::vector<Entry> allProcesses() {
  std::vector<Entry> all;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto e = entryOf(static_cast<pid_t>(std::stol(name)))) all.push_back(*e);
  }
  return all;
}

namespace {

// When the test program started, for its own time limit.
const Clock::time_point processStart = Clock::now();

// The processes that a run may have at most, threads included, where a pids cgroup can be
// made: far more than any row starts (parmatmul's largest pool is a thousand workers), far
// fewer than a program that forks without end would make.
constexpr std::uint64_t processesPerRun = 4096;

bool writeText(const fs::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  out.close();
  return !out.fail();
}

// --- The runs going on, and the directories to remove ------------------------------------

// Every RunTree alive, the directories of the tests, and the lock that a fork of a run
// holds until its tree knows the started pid: a child that has just been forked is never
// taken for an orphan to reap.
struct Registry {
  std::recursive_mutex mutex;
  std::set<RunTree*> runs;
  std::set<fs::path> dirs;
};
Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: the keeper may use it at exit
  return *r;
}

// Whether the environment of `pid` holds exactly the entry `mark`.
bool carries(pid_t pid, const std::string& mark) {
  const std::string environ = textOf("/proc/" + std::to_string(pid) + "/environ");
  for (size_t start = 0; start < environ.size();) {
    const size_t end = std::min(environ.find('\0', start), environ.size());
    if (environ.compare(start, end - start, mark) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The cgroup `dir` and every cgroup below it.
std::vector<fs::path> cgroupsFrom(const fs::path& dir) {
  std::vector<fs::path> dirs = {dir};
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(dir, error))
    if (entry.is_directory(error)) dirs.push_back(entry.path());
  return dirs;
}

// The live processes of the cgroup `dir` and of the cgroups below it (a test program run
// by a run makes its own runs' cgroups there).
std::vector<pid_t> pidsIn(const fs::path& dir) {
  std::vector<pid_t> pids;
  for (const fs::path& at : cgroupsFrom(dir)) {
    std::istringstream in(textOf(at / "cgroup.procs"));
    for (long pid; in >> pid;)
      if (auto e = entryOf(static_cast<pid_t>(pid)); e && e->state != 'Z')
        pids.push_back(static_cast<pid_t>(pid));
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Removes the cgroup `dir` and those below it, the deepest first. Their processes are gone
// by now; the kernel may take a moment to let a cgroup go.
void removeCgroup(const fs::path& dir) {
  std::vector<fs::path> dirs = cgroupsFrom(dir);
  std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
    return a.string().size() > b.string().size();
  });
  for (const fs::path& at : dirs)
    for (int i = 0; i < 200 && ::rmdir(at.c_str()) != 0 && errno == EBUSY; i++)
      std::this_thread::sleep_for(10ms);
}

// Whether the zombie child `pid` of the test process is for reap() to reap: not one that
// its own waitpid waits for (a started program, or a child the test forked itself, which
// stays in the test's process group). The registry's lock is held.
bool forReaping(pid_t pid) {
  if (::getpgid(pid) == ::getpgrp()) return false;
  for (const RunTree* run : registry().runs)
    if (run->leader() == pid) return false;
  return true;
}

}  // namespace

// Reaps the ended processes that the test process adopted, as the subreaper of what its
// runs started: waitid peeks at the first ended child; when that one is not for reaping,
// the children are looked for one by one.
void reapAdopted() {
  std::lock_guard lock(registry().mutex);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    if (!forReaping(info.si_pid)) break;
    ::waitpid(info.si_pid, nullptr, WNOHANG);
  }
  const pid_t self = ::getpid();
  for (const Entry& e : allProcesses())
    if (e.ppid == self && e.state == 'Z' && forReaping(e.pid)) ::waitpid(e.pid, nullptr, WNOHANG);
}

// --- The keeper: signals and the test program's own time limit ----------------------------

namespace {

int wakeKeeper = -1;  // the writing end of the keeper's pipe

void onSignal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  ssize_t ignored = ::write(wakeKeeper, &byte, 1);
  (void)ignored;
  errno = saved;
}

// Ends every run's processes, and removes the cgroups and the tests' directories. The
// caller holds the registry's lock, and keeps it until the process has ended: no run can
// then return meanwhile, and no test end and the test program exit 0 before it.
void endEverything() {
  for (RunTree* run : registry().runs) run->end();
  for (RunTree* run : registry().runs) run->removeCgroups();
  for (const fs::path& dir : registry().dirs) removeTree(dir);
}

// What the runs still going on are blocked in, for the message at the time limit.
std::string stillRunning() {
  std::string text;
  for (const RunTree* run : registry().runs) text += run->blockedIn();
  return text;
}

void keep(int wake, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    pollfd p{wake, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout);
    if (ready < 0) continue;
    if (ready == 0) {
      std::lock_guard lock(registry().mutex);  // until the end
      const std::string running = stillRunning();
      std::fflush(stdout);
      std::fprintf(stderr,
                   "harness: the test program's own time limit of %s s has passed; it ends "
                   "what its runs started, and fails\n%s",
                   std::getenv("HARNESS_TIME_LIMIT"), running.c_str());
      endEverything();
      std::_Exit(1);
    }
    char sig = 0;
    if (::read(wake, &sig, 1) != 1) continue;
    std::lock_guard lock(registry().mutex);  // until the end
    endEverything();
    std::fflush(stdout);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    std::_Exit(128 + sig);
  }
}

}  // namespace

void prepareTestProcess() {
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) return false;
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    wakeKeeper = ends[1];
    std::optional<Clock::time_point> deadline;
    if (const char* limit = std::getenv("HARNESS_TIME_LIMIT")) {
      char* end = nullptr;
      const long seconds = std::strtol(limit, &end, 10);
      if (end != limit && *end == '\0' && seconds > 0)
        deadline = processStart + std::chrono::seconds(seconds);
    }
    std::thread(keep, ends[0], deadline).detach();
    struct sigaction action {};
    action.sa_handler = onSignal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
    return true;
  }();
  (void)done;
}

void removeOnAbort(const fs::path& dir) {
  std::lock_guard lock(registry().mutex);
  registry().dirs.insert(dir);
}

void forget(const fs::path& dir) {
  std::lock_guard lock(registry().mutex);
  registry().dirs.erase(dir);
}

std::unique_lock<std::recursive_mutex> forkLock() { return std::unique_lock(registry().mutex); }

// --- One run's processes -------------------------------------------------------------------

RunTree::RunTree(const Bounds& bounds) {
  static std::atomic<int> made = 0;
  const std::string id = std::to_string(::getpid()) + "-" + std::to_string(++made);
  mark_ = "HARNESS_RUN=" + id;
  name_ = "demo-run-" + id;
  // Only root makes them: another user may be allowed to make a cgroup and then not to
  // move a process into it, which the child finds out only after the fork.
  if (::geteuid() == 0) {
    const memory::CgroupPlace v2 = memory::cgroupPlace("");
    Group unified;
    if (!v2.mount.empty()) unified = make(v2.cgroup);
    std::string controllers;
    if (unified.procs >= 0) {
      tracking_ = unified.dir;
      trackingV2_ = true;
      controllers = " " + textOf(unified.dir / "cgroup.controllers");
      for (char& c : controllers)
        if (c == '\n') c = ' ';
    }
    if (bounds.memory) {
      const std::string bytes = std::to_string(*bounds.memory);
      const memory::MemoryCgroup own = memory::memoryCgroup();
      if (own.v2 && controllers.find(" memory ") != std::string::npos) {
        memoryLimited_ = writeText(unified.dir / "memory.max", bytes);
        writeText(unified.dir / "memory.swap.max", "0");
      } else if (!own.v2 && !own.place.mount.empty()) {
        const Group group = make(own.place.cgroup);
        memoryLimited_ = group.procs >= 0 && writeText(group.dir / "memory.limit_in_bytes", bytes);
        if (memoryLimited_ && fs::exists(group.dir / "memory.memsw.limit_in_bytes"))
          writeText(group.dir / "memory.memsw.limit_in_bytes", bytes);
      }
    }
    const std::string processes = std::to_string(bounds.processes.value_or(processesPerRun));
    if (controllers.find(" pids ") != std::string::npos) {
      writeText(unified.dir / "pids.max", processes);
    } else {
      const Group group = make(memory::cgroupPlace("pids").cgroup);
      if (group.procs >= 0) {
        writeText(group.dir / "pids.max", processes);
        if (tracking_.empty()) tracking_ = group.dir;
      }
    }
  }
  std::lock_guard lock(registry().mutex);
  registry().runs.insert(this);
}

RunTree::Group RunTree::make(const fs::path& parent) {
  if (parent.empty()) return {};
  const fs::path dir = parent / name_;
  std::error_code error;
  if (!fs::create_directory(dir, error)) return {};
  Group group{dir, ::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC)};
  groups_.push_back(group);
  return group;
}

RunTree::~RunTree() {
  end();
  removeCgroups();
  std::lock_guard lock(registry().mutex);
  registry().runs.erase(this);
}

void RunTree::removeCgroups() {
  for (Group& group : groups_) {
    if (group.procs >= 0) ::close(group.procs);
    group.procs = -1;
    removeCgroup(group.dir);
  }
  groups_.clear();
}

std::vector<int> RunTree::joins() const {
  std::vector<int> fds;
  for (const Group& group : groups_)
    if (group.procs >= 0) fds.push_back(group.procs);
  return fds;
}

std::vector<pid_t> RunTree::members() const {
  if (!tracking_.empty()) return pidsIn(tracking_);
  // No cgroup: the test process's descendants that are in the run's process group, carry
  // its mark, or were adopted while the run was the only one, and what those started.
  const std::vector<Entry> all = allProcesses();
  std::multimap<pid_t, const Entry*> children;
  for (const Entry& e : all) children.emplace(e.ppid, &e);
  const pid_t self = ::getpid(), ownGroup = ::getpgrp();
  bool alone = false;
  std::set<pid_t> leaders;
  {
    std::lock_guard lock(registry().mutex);
    alone = registry().runs.size() == 1;
    for (const RunTree* run : registry().runs) leaders.insert(run->leader_);
  }
  std::vector<pid_t> found;
  // (pid, whether it is the run's) from the test process down.
  std::vector<std::pair<const Entry*, bool>> queue;
  for (auto [at, end] = children.equal_range(self); at != end; ++at)
    queue.emplace_back(at->second, false);
  while (!queue.empty()) {
    auto [e, ours] = queue.back();
    queue.pop_back();
    if (!ours) {
      const bool adopted = e->ppid == self && e->pgrp != ownGroup && leaders.count(e->pid) == 0;
      ours = (leader_ > 0 && e->pgrp == leader_) || (adopted && alone) ||
             (e->pgrp != ownGroup && carries(e->pid, mark_));
    }
    if (ours && e->state != 'Z') found.push_back(e->pid);
    for (auto [at, end] = children.equal_range(e->pid); at != end; ++at)
      queue.emplace_back(at->second, ours);
  }
  std::sort(found.begin(), found.end());
  return found;
}

void RunTree::end() {
  for (int round = 0; round < 1000; round++) {
    const std::vector<pid_t> alive = members();
    if (alive.empty()) break;
    if (trackingV2_) writeText(tracking_ / "cgroup.kill", "1");
    for (pid_t pid : alive) ::kill(pid, SIGKILL);
    reapAdopted();
    std::this_thread::sleep_for(1ms);
  }
  reapAdopted();
}

namespace {

// The calls whose first argument is a descriptor, for the description of a hang.
const std::set<long> onDescriptor = {SYS_read,    SYS_write,    SYS_readv,    SYS_writev,
                                     SYS_pread64, SYS_pwrite64, SYS_recvfrom, SYS_sendto,
                                     SYS_recvmsg, SYS_sendmsg,  SYS_accept,   SYS_accept4,
                                     SYS_connect, SYS_flock,    SYS_fsync,    SYS_ioctl};

std::string doing(pid_t pid) {
  const std::string at = "/proc/" + std::to_string(pid);
  const std::optional<Entry> e = entryOf(pid);
  if (e && e->state == 'T') return "stopped";
  if (e && e->state == 't') return "stopped by a tracer";
  std::istringstream call(textOf(at + "/syscall"));
  std::string first;
  if (!(call >> first)) return "(what it does cannot be read)";
  if (first == "running") return "running";
  if (first == "-1") return "not in a system call";
  const long number = std::strtol(first.c_str(), nullptr, 10);
  std::string text = "in " + systemCallName(number);
  std::string argument;
  if (call >> argument) {
    const long long value = static_cast<long long>(std::strtoull(argument.c_str(), nullptr, 16));
    if (onDescriptor.count(number) != 0) {
      std::error_code error;
      const fs::path target = fs::read_symlink(at + "/fd/" + std::to_string(value), error);
      text += " on descriptor " + std::to_string(value);
      if (!error) text += ", " + target.string();
    } else if (number == SYS_wait4) {
      text += static_cast<int>(value) == -1 ? " for any child"
                                            : " for pid " + std::to_string(static_cast<int>(value));
    }
  }
  return text;
}

}  // namespace

std::string RunTree::blockedIn() const {
  std::string text;
  for (pid_t pid : members()) {
    std::string comm = textOf("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    text += "  pid " + std::to_string(pid) + " (" + comm + "): " + doing(pid) + "\n";
  }
  return text;
}

std::string systemCallName(long number) {
  // x86-64's system calls, by number (<sys/syscall.h> gives each its number there).
  // clang-format off
#define CALL(name) {SYS_##name, #name}
  static const std::map<long, const char*> names = {
      CALL(read), CALL(write), CALL(open), CALL(close), CALL(stat), CALL(fstat), CALL(lstat),
      CALL(poll), CALL(lseek), CALL(mmap), CALL(mprotect), CALL(munmap), CALL(brk),
      CALL(rt_sigaction), CALL(rt_sigprocmask), CALL(rt_sigreturn), CALL(ioctl), CALL(pread64),
      CALL(pwrite64), CALL(readv), CALL(writev), CALL(access), CALL(pipe), CALL(select),
      CALL(sched_yield), CALL(mremap), CALL(msync), CALL(mincore), CALL(madvise), CALL(shmget),
      CALL(shmat), CALL(shmctl), CALL(dup), CALL(dup2), CALL(pause), CALL(nanosleep),
      CALL(getitimer), CALL(alarm), CALL(setitimer), CALL(getpid), CALL(sendfile), CALL(socket),
      CALL(connect), CALL(accept), CALL(sendto), CALL(recvfrom), CALL(sendmsg), CALL(recvmsg),
      CALL(shutdown), CALL(bind), CALL(listen), CALL(getsockname), CALL(getpeername),
      CALL(socketpair), CALL(setsockopt), CALL(getsockopt), CALL(clone), CALL(fork), CALL(vfork),
      CALL(execve), CALL(exit), CALL(wait4), CALL(kill), CALL(uname), CALL(semget), CALL(semop),
      CALL(semctl), CALL(shmdt), CALL(msgget), CALL(msgsnd), CALL(msgrcv), CALL(msgctl),
      CALL(fcntl), CALL(flock), CALL(fsync), CALL(fdatasync), CALL(truncate), CALL(ftruncate),
      CALL(getdents), CALL(getcwd), CALL(chdir), CALL(fchdir), CALL(rename), CALL(mkdir),
      CALL(rmdir), CALL(creat), CALL(link), CALL(unlink), CALL(symlink), CALL(readlink),
      CALL(chmod), CALL(fchmod), CALL(chown), CALL(fchown), CALL(lchown), CALL(umask),
      CALL(gettimeofday), CALL(getrlimit), CALL(getrusage), CALL(sysinfo), CALL(times),
      CALL(ptrace), CALL(getuid), CALL(syslog), CALL(getgid), CALL(setuid), CALL(setgid),
      CALL(geteuid), CALL(getegid), CALL(setpgid), CALL(getppid), CALL(getpgrp), CALL(setsid),
      CALL(setreuid), CALL(setregid), CALL(getgroups), CALL(setgroups), CALL(setresuid),
      CALL(getresuid), CALL(setresgid), CALL(getresgid), CALL(getpgid), CALL(setfsuid),
      CALL(setfsgid), CALL(getsid), CALL(capget), CALL(capset), CALL(rt_sigpending),
      CALL(rt_sigtimedwait), CALL(rt_sigqueueinfo), CALL(rt_sigsuspend), CALL(sigaltstack),
      CALL(utime), CALL(mknod), CALL(uselib), CALL(personality), CALL(ustat), CALL(statfs),
      CALL(fstatfs), CALL(sysfs), CALL(getpriority), CALL(setpriority), CALL(sched_setparam),
      CALL(sched_getparam), CALL(sched_setscheduler), CALL(sched_getscheduler),
      CALL(sched_get_priority_max), CALL(sched_get_priority_min), CALL(sched_rr_get_interval),
      CALL(mlock), CALL(munlock), CALL(mlockall), CALL(munlockall), CALL(vhangup), CALL(modify_ldt),
      CALL(pivot_root), CALL(_sysctl), CALL(prctl), CALL(arch_prctl), CALL(adjtimex),
      CALL(setrlimit), CALL(chroot), CALL(sync), CALL(acct), CALL(settimeofday), CALL(mount),
      CALL(umount2), CALL(swapon), CALL(swapoff), CALL(reboot), CALL(sethostname),
      CALL(setdomainname), CALL(iopl), CALL(ioperm), CALL(create_module), CALL(init_module),
      CALL(delete_module), CALL(get_kernel_syms), CALL(query_module), CALL(quotactl),
      CALL(nfsservctl), CALL(getpmsg), CALL(putpmsg), CALL(afs_syscall), CALL(tuxcall),
      CALL(security), CALL(gettid), CALL(readahead), CALL(setxattr), CALL(lsetxattr),
      CALL(fsetxattr), CALL(getxattr), CALL(lgetxattr), CALL(fgetxattr), CALL(listxattr),
      CALL(llistxattr), CALL(flistxattr), CALL(removexattr), CALL(lremovexattr), CALL(fremovexattr),
      CALL(tkill), CALL(time), CALL(futex), CALL(sched_setaffinity), CALL(sched_getaffinity),
      CALL(set_thread_area), CALL(io_setup), CALL(io_destroy), CALL(io_getevents), CALL(io_submit),
      CALL(io_cancel), CALL(get_thread_area), CALL(lookup_dcookie), CALL(epoll_create),
      CALL(epoll_ctl_old), CALL(epoll_wait_old), CALL(remap_file_pages), CALL(getdents64),
      CALL(set_tid_address), CALL(restart_syscall), CALL(semtimedop), CALL(fadvise64),
      CALL(timer_create), CALL(timer_settime), CALL(timer_gettime), CALL(timer_getoverrun),
      CALL(timer_delete), CALL(clock_settime), CALL(clock_gettime), CALL(clock_getres),
      CALL(clock_nanosleep), CALL(exit_group), CALL(epoll_wait), CALL(epoll_ctl), CALL(tgkill),
      CALL(utimes), CALL(vserver), CALL(mbind), CALL(set_mempolicy), CALL(get_mempolicy),
      CALL(mq_open), CALL(mq_unlink), CALL(mq_timedsend), CALL(mq_timedreceive), CALL(mq_notify),
      CALL(mq_getsetattr), CALL(kexec_load), CALL(waitid), CALL(add_key), CALL(request_key),
      CALL(keyctl), CALL(ioprio_set), CALL(ioprio_get), CALL(inotify_init), CALL(inotify_add_watch),
      CALL(inotify_rm_watch), CALL(migrate_pages), CALL(openat), CALL(mkdirat), CALL(mknodat),
      CALL(fchownat), CALL(futimesat), CALL(newfstatat), CALL(unlinkat), CALL(renameat),
      CALL(linkat), CALL(symlinkat), CALL(readlinkat), CALL(fchmodat), CALL(faccessat),
      CALL(pselect6), CALL(ppoll), CALL(unshare), CALL(set_robust_list), CALL(get_robust_list),
      CALL(splice), CALL(tee), CALL(sync_file_range), CALL(vmsplice), CALL(move_pages),
      CALL(utimensat), CALL(epoll_pwait), CALL(signalfd), CALL(timerfd_create), CALL(eventfd),
      CALL(fallocate), CALL(timerfd_settime), CALL(timerfd_gettime), CALL(accept4), CALL(signalfd4),
      CALL(eventfd2), CALL(epoll_create1), CALL(dup3), CALL(pipe2), CALL(inotify_init1),
      CALL(preadv), CALL(pwritev), CALL(rt_tgsigqueueinfo), CALL(perf_event_open), CALL(recvmmsg),
      CALL(fanotify_init), CALL(fanotify_mark), CALL(prlimit64), CALL(name_to_handle_at),
      CALL(open_by_handle_at), CALL(clock_adjtime), CALL(syncfs), CALL(sendmmsg), CALL(setns),
      CALL(getcpu), CALL(process_vm_readv), CALL(process_vm_writev), CALL(kcmp), CALL(finit_module),
      CALL(sched_setattr), CALL(sched_getattr), CALL(renameat2), CALL(seccomp), CALL(getrandom),
      CALL(memfd_create), CALL(kexec_file_load), CALL(bpf), CALL(execveat), CALL(userfaultfd),
      CALL(membarrier), CALL(mlock2), CALL(copy_file_range), CALL(preadv2), CALL(pwritev2),
      CALL(pkey_mprotect), CALL(pkey_alloc), CALL(pkey_free), CALL(statx), CALL(io_pgetevents),
      CALL(rseq), CALL(pidfd_send_signal), CALL(io_uring_setup), CALL(io_uring_enter),
      CALL(io_uring_register), CALL(open_tree), CALL(move_mount), CALL(fsopen), CALL(fsconfig),
      CALL(fsmount), CALL(fspick), CALL(pidfd_open), CALL(clone3), CALL(close_range), CALL(openat2),
      CALL(pidfd_getfd), CALL(faccessat2), CALL(process_madvise), CALL(epoll_pwait2),
      CALL(mount_setattr), CALL(quotactl_fd), CALL(landlock_create_ruleset),
      CALL(landlock_add_rule), CALL(landlock_restrict_self), CALL(memfd_secret),
      CALL(process_mrelease), CALL(futex_waitv), CALL(set_mempolicy_home_node),
  };
#undef CALL
  // clang-format on
  const auto found = names.find(number);
  return found != names.end() ? found->second : "system call " + std::to_string(number);
}

}  // namespace harness::tree
