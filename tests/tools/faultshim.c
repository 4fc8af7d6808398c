/* Fault injection, loaded with LD_PRELOAD: makes the Nth call of one named function fail.
 *
 *   FAULT_FUNCTION  the function: read write close dup2 pipe socketpair fork waitpid
 *                   fprintf pthread_create pthread_join
 *   FAULT_CALL      which call fails, counting from 1 in each process (default 1)
 *   FAULT_ERRNO     the error it fails with: a number, or one of the names EPERM EINTR
 *                   EIO EBADF ECHILD EAGAIN ENOMEM EACCES EINVAL ENFILE EMFILE ENOSPC
 *                   EPIPE EDEADLK (FAULT_ERRNO=EINTR reads better in a shell command);
 *                   EIO when it is not given
 *   FAULT_PROCESS   "any", "parent" (the process started with the shim) or "child"
 *                   (a process it forked)
 *   FAULT_SHORT     for write: instead of failing, write at most this many bytes
 *   FAULT_CORE      for waitpid: instead of failing, report that a child ended by a
 *                   signal left a core image (the bit WCOREDUMP reads)
 *   FAULT_COUNTS    an existing regular file: when the started process ends, it gets one
 *                   line "function count" for each of the functions above it called
 *
 * A setting the shim cannot use stops the process before its main runs, with a message
 * on standard error and status 2: a FAULT_ERRNO that names no error (0, or a word or
 * number that is not an error's), or a FAULT_COUNTS that is not a regular file, such as
 * a FIFO, whose open would wait for a reader. The counts file is opened without waiting
 * (O_NONBLOCK) at the end too, in case something else has taken its place meanwhile.
 *
 * A call that fails returns what the real one returns on failure: -1 with errno set, or
 * the error number itself for the thread calls. A failing pthread_join first waits for
 * the thread as the real one does, so that what the thread printed before the failure is
 * reported is the same in every run. The shim removes itself and its settings
 * from the environment, so a command that the program executes runs without it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static char function[64];
static long failingCall = 1;
static int failure = EIO;
static int process; /* 0 any, 1 parent, 2 child */
static long shortCount = -1;
static int generation; /* 0 in the started process, 1 in processes it forked */
static long calls;
static int coreImage;
static char countsFile[4096];

/* Calls of each function, counted in the started process for FAULT_COUNTS. */
static const char *const counted[] = {"read",    "write",          "close",       "dup2",
                                      "pipe",    "socketpair",     "fork",        "waitpid",
                                      "fprintf", "pthread_create", "pthread_join"};
static long counts[sizeof counted / sizeof counted[0]];

static void *next(const char *name) { return dlsym(RTLD_NEXT, name); }

/* FAULT_ERRNO's value: a decimal number or the name of a common error; 0 when it names
 * no error the system knows (glibc's strerrorname_np has no name for it). */
static int errorNumber(const char *value) {
  static const struct {
    const char *name;
    int number;
  } known[] = {{"EPERM", EPERM},   {"EINTR", EINTR},    {"EIO", EIO},       {"EBADF", EBADF},
               {"ECHILD", ECHILD}, {"EAGAIN", EAGAIN},  {"ENOMEM", ENOMEM}, {"EACCES", EACCES},
               {"EINVAL", EINVAL}, {"ENFILE", ENFILE},  {"EMFILE", EMFILE}, {"ENOSPC", ENOSPC},
               {"EPIPE", EPIPE},   {"EDEADLK", EDEADLK}};
  for (size_t i = 0; i < sizeof known / sizeof known[0]; i++)
    if (strcmp(value, known[i].name) == 0) return known[i].number;
  char *end;
  errno = 0;
  long number = strtol(value, &end, 10);
  if (end == value || *end != '\0' || errno != 0 || number <= 0 || number > INT_MAX ||
      strerrorname_np((int)number) == NULL)
    return 0;
  return (int)number;
}

/* Whether `path` is a regular file, following symbolic links as open does. */
static int regularFile(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

/* Stops the process, before its main runs, over a setting the shim cannot use. */
static void refuse(const char *name, const char *value, const char *why) {
  dprintf(STDERR_FILENO, "faultshim: %s=%s %s\n", name, value, why);
  _exit(2);
}

__attribute__((constructor)) static void setup(void) {
  const char *value;
  if ((value = getenv("FAULT_FUNCTION")) != NULL) snprintf(function, sizeof function, "%s", value);
  if ((value = getenv("FAULT_CALL")) != NULL) failingCall = atol(value);
  if ((value = getenv("FAULT_ERRNO")) != NULL && (failure = errorNumber(value)) == 0)
    refuse("FAULT_ERRNO", value, "names no error: give its number or name, such as 5 or EIO");
  if ((value = getenv("FAULT_SHORT")) != NULL) shortCount = atol(value);
  if ((value = getenv("FAULT_PROCESS")) != NULL)
    process = strcmp(value, "parent") == 0 ? 1 : strcmp(value, "child") == 0 ? 2 : 0;
  coreImage = getenv("FAULT_CORE") != NULL;
  if ((value = getenv("FAULT_COUNTS")) != NULL) {
    if (!regularFile(value)) refuse("FAULT_COUNTS", value, "is not a regular file");
    snprintf(countsFile, sizeof countsFile, "%s", value);
  }
  const char *names[] = {"LD_PRELOAD",  "FAULT_FUNCTION", "FAULT_CALL", "FAULT_ERRNO",
                         "FAULT_SHORT", "FAULT_PROCESS",  "FAULT_CORE", "FAULT_COUNTS"};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) unsetenv(names[i]);
}

__attribute__((destructor)) static void writeCounts(void) {
  if (countsFile[0] == '\0' || generation != 0) return;
  int fd = open(countsFile, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    dprintf(STDERR_FILENO, "faultshim: FAULT_COUNTS=%s is not a regular file\n", countsFile);
    if (fd >= 0) syscall(SYS_close, fd);
    return;
  }
  for (size_t i = 0; i < sizeof counted / sizeof counted[0]; i++)
    if (counts[i] > 0) dprintf(fd, "%s %ld\n", counted[i], counts[i]);
  syscall(SYS_close, fd);
}

/* Counts a call of `name` and tells whether this is the one to fail. */
static int failsNow(const char *name) {
  for (size_t i = 0; i < sizeof counted / sizeof counted[0]; i++)
    if (strcmp(name, counted[i]) == 0) __atomic_add_fetch(&counts[i], 1, __ATOMIC_SEQ_CST);
  if (strcmp(name, function) != 0) return 0;
  if ((process == 1 && generation != 0) || (process == 2 && generation == 0)) return 0;
  return __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST) == failingCall;
}

ssize_t read(int fd, void *buf, size_t count) {
  static ssize_t (*real)(int, void *, size_t);
  if (real == NULL) *(void **)&real = next("read");
  if (failsNow("read")) {
    errno = failure;
    return -1;
  }
  return real(fd, buf, count);
}

ssize_t write(int fd, const void *buf, size_t count) {
  static ssize_t (*real)(int, const void *, size_t);
  if (real == NULL) *(void **)&real = next("write");
  if (failsNow("write")) {
    if (shortCount >= 0)
      return real(fd, buf, count < (size_t)shortCount ? count : (size_t)shortCount);
    errno = failure;
    return -1;
  }
  return real(fd, buf, count);
}

int close(int fd) {
  static int (*real)(int);
  if (real == NULL) *(void **)&real = next("close");
  if (failsNow("close")) {
    errno = failure;
    return -1;
  }
  return real(fd);
}

int dup2(int oldfd, int newfd) {
  static int (*real)(int, int);
  if (real == NULL) *(void **)&real = next("dup2");
  if (failsNow("dup2")) {
    errno = failure;
    return -1;
  }
  return real(oldfd, newfd);
}

int pipe(int fds[2]) {
  static int (*real)(int[2]);
  if (real == NULL) *(void **)&real = next("pipe");
  if (failsNow("pipe")) {
    errno = failure;
    return -1;
  }
  return real(fds);
}

int socketpair(int domain, int type, int protocol, int fds[2]) {
  static int (*real)(int, int, int, int[2]);
  if (real == NULL) *(void **)&real = next("socketpair");
  if (failsNow("socketpair")) {
    errno = failure;
    return -1;
  }
  return real(domain, type, protocol, fds);
}

pid_t fork(void) {
  static pid_t (*real)(void);
  if (real == NULL) *(void **)&real = next("fork");
  if (failsNow("fork")) {
    errno = failure;
    return -1;
  }
  pid_t pid = real();
  if (pid == 0) {
    generation++;
    calls = 0;
  }
  return pid;
}

pid_t waitpid(pid_t pid, int *status, int options) {
  static pid_t (*real)(pid_t, int *, int);
  if (real == NULL) *(void **)&real = next("waitpid");
  if (failsNow("waitpid")) {
    if (!coreImage) {
      errno = failure;
      return -1;
    }
    pid_t ended = real(pid, status, options);
    if (ended > 0 && status != NULL && WIFSIGNALED(*status)) *status |= 0x80;
    return ended;
  }
  return real(pid, status, options);
}

int fprintf(FILE *stream, const char *format, ...) {
  if (failsNow("fprintf")) {
    errno = failure;
    return -1;
  }
  va_list args;
  va_start(args, format);
  int n = vfprintf(stream, format, args);
  va_end(args);
  return n;
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                   void *arg) {
  static int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  if (real == NULL) *(void **)&real = next("pthread_create");
  if (failsNow("pthread_create")) return failure;
  return real(thread, attr, start, arg);
}

int pthread_join(pthread_t thread, void **result) {
  static int (*real)(pthread_t, void **);
  if (real == NULL) *(void **)&real = next("pthread_join");
  if (failsNow("pthread_join")) {
    real(thread, NULL);
    return failure;
  }
  return real(thread, result);
}
