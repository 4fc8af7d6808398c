/* Fault injection, loaded with LD_PRELOAD: makes the Nth call of one named function fail.
 *
 *   FAULT_FUNCTION  the function, by the name of its family: each family is every entry
 *                   point that a program may call for the same result, counted together
 *                     read            read recv recvfrom
 *                     write           write send sendto
 *                     close           close
 *                     dup2            dup2 dup3
 *                     pipe            pipe pipe2
 *                     socketpair      socketpair
 *                     fork            fork
 *                     waitpid         waitpid wait wait3 wait4 waitid
 *                     fprintf         fprintf vfprintf printf fputs puts fwrite fputc putc
 *                                     (and the _chk forms of the formatted ones, which
 *                                     fortified builds call)
 *                     pthread_create  pthread_create
 *                     pthread_join    pthread_join
 *   FAULT_CALL      which call fails, counting from 1 in each process (default 1)
 *   FAULT_ERRNO     the error it fails with: a number, or one of the names EPERM EINTR
 *                   EIO EBADF ECHILD EAGAIN ENOMEM EACCES EINVAL ENFILE EMFILE ENOSPC
 *                   EPIPE EDEADLK (FAULT_ERRNO=EINTR reads better in a shell command);
 *                   EIO when it is not given
 *   FAULT_PROCESS   "any", "parent" (the process started with the shim) or "child"
 *                   (a process it forked)
 *   FAULT_SHORT     for write: instead of failing, write at most this many bytes
 *   FAULT_CORE      for waitpid: instead of failing, report that a child ended by a
 *                   signal left a core image (the bit WCOREDUMP reads; CLD_DUMPED for
 *                   waitid)
 *   FAULT_COUNTS    an existing regular file: when the started process ends, it gets one
 *                   line "family count" for each of the families above it called
 *
 * A setting the shim cannot use stops the process before its main runs, with a message
 * on standard error and status 2: a FAULT_ERRNO that names no error (0, or a word or
 * number that is not an error's), or a FAULT_COUNTS that is not a regular file, such as
 * a FIFO, whose open would wait for a reader. The counts file is opened without waiting
 * (O_NONBLOCK) at the end too, in case something else has taken its place meanwhile.
 *
 * A call that fails returns what the real one returns on failure: -1 with errno set (EOF
 * for the stream calls that return a character or a count of their own, 0 items for
 * fwrite), or the error number itself for the thread calls. A failing pthread_join first
 * waits for the thread as the real one does, so that what the thread printed before the
 * failure is reported is the same in every run. The shim removes itself and its settings
 * from the environment, so a command that the program executes runs without it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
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

/* The families, counted in the started process for FAULT_COUNTS. */
static const char *const counted[] = {"read",    "write",          "close",       "dup2",
                                      "pipe",    "socketpair",     "fork",        "waitpid",
                                      "fprintf", "pthread_create", "pthread_join"};
static long counts[sizeof counted / sizeof counted[0]];

static void *next(const char *name) { return dlsym(RTLD_NEXT, name); }

/* The real function behind one of the shim's own, looked up on its first call. */
#define REAL(name)                      \
  static __typeof__(&name) real_##name; \
  if (real_##name == NULL) *(void **)&real_##name = next(#name)

/* The checked forms of the formatted writes, which a build with _FORTIFY_SOURCE calls. */
int __vfprintf_chk(FILE *stream, int flag, const char *format, va_list args);
int __fprintf_chk(FILE *stream, int flag, const char *format, ...);
int __printf_chk(int flag, const char *format, ...);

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

/* Counts a call of the family `name` and tells whether this is the one to fail. */
static int failsNow(const char *name) {
  for (size_t i = 0; i < sizeof counted / sizeof counted[0]; i++)
    if (strcmp(name, counted[i]) == 0) __atomic_add_fetch(&counts[i], 1, __ATOMIC_SEQ_CST);
  if (strcmp(name, function) != 0) return 0;
  if ((process == 1 && generation != 0) || (process == 2 && generation == 0)) return 0;
  return __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST) == failingCall;
}

/* Fails the current call with -1 and FAULT_ERRNO. */
static int fail(void) {
  errno = failure;
  return -1;
}

/* ---- read: read recv recvfrom ---------------------------------------------------------- */

ssize_t read(int fd, void *buf, size_t count) {
  REAL(read);
  if (failsNow("read")) return fail();
  return real_read(fd, buf, count);
}

ssize_t recv(int fd, void *buf, size_t count, int flags) {
  REAL(recv);
  if (failsNow("read")) return fail();
  return real_recv(fd, buf, count, flags);
}

ssize_t recvfrom(int fd, void *restrict buf, size_t count, int flags, __SOCKADDR_ARG from,
                 socklen_t *restrict length) {
  REAL(recvfrom);
  if (failsNow("read")) return fail();
  return real_recvfrom(fd, buf, count, flags, from, length);
}

/* ---- write: write send sendto, each of which may write only part ------------------------ */

/* The count that a failing write passes on when FAULT_SHORT asks for part of it. */
static size_t shortened(size_t count) {
  return count < (size_t)shortCount ? count : (size_t)shortCount;
}

ssize_t write(int fd, const void *buf, size_t count) {
  REAL(write);
  if (failsNow("write")) {
    if (shortCount >= 0) return real_write(fd, buf, shortened(count));
    return fail();
  }
  return real_write(fd, buf, count);
}

ssize_t send(int fd, const void *buf, size_t count, int flags) {
  REAL(send);
  if (failsNow("write")) {
    if (shortCount >= 0) return real_send(fd, buf, shortened(count), flags);
    return fail();
  }
  return real_send(fd, buf, count, flags);
}

ssize_t sendto(int fd, const void *buf, size_t count, int flags, __CONST_SOCKADDR_ARG to,
               socklen_t length) {
  REAL(sendto);
  if (failsNow("write")) {
    if (shortCount >= 0) return real_sendto(fd, buf, shortened(count), flags, to, length);
    return fail();
  }
  return real_sendto(fd, buf, count, flags, to, length);
}

/* ---- descriptors and channels ------------------------------------------------------------ */

int close(int fd) {
  REAL(close);
  if (failsNow("close")) return fail();
  return real_close(fd);
}

int dup2(int oldfd, int newfd) {
  REAL(dup2);
  if (failsNow("dup2")) return fail();
  return real_dup2(oldfd, newfd);
}

int dup3(int oldfd, int newfd, int flags) {
  REAL(dup3);
  if (failsNow("dup2")) return fail();
  return real_dup3(oldfd, newfd, flags);
}

int pipe(int fds[2]) {
  REAL(pipe);
  if (failsNow("pipe")) return fail();
  return real_pipe(fds);
}

int pipe2(int fds[2], int flags) {
  REAL(pipe2);
  if (failsNow("pipe")) return fail();
  return real_pipe2(fds, flags);
}

int socketpair(int domain, int type, int protocol, int fds[2]) {
  REAL(socketpair);
  if (failsNow("socketpair")) return fail();
  return real_socketpair(domain, type, protocol, fds);
}

/* ---- processes: fork and the wait family --------------------------------------------------- */

pid_t fork(void) {
  REAL(fork);
  if (failsNow("fork")) return fail();
  pid_t pid = real_fork();
  if (pid == 0) {
    generation++;
    calls = 0;
  }
  return pid;
}

/* With FAULT_CORE, a wait status that says a signal ended the child gets the core bit. */
static void markCore(pid_t ended, int *status) {
  if (ended > 0 && status != NULL && WIFSIGNALED(*status)) *status |= 0x80;
}

pid_t waitpid(pid_t pid, int *status, int options) {
  REAL(waitpid);
  if (!failsNow("waitpid")) return real_waitpid(pid, status, options);
  if (!coreImage) return fail();
  pid_t ended = real_waitpid(pid, status, options);
  markCore(ended, status);
  return ended;
}

pid_t wait(int *status) {
  REAL(wait);
  if (!failsNow("waitpid")) return real_wait(status);
  if (!coreImage) return fail();
  pid_t ended = real_wait(status);
  markCore(ended, status);
  return ended;
}

pid_t wait3(int *status, int options, struct rusage *usage) {
  REAL(wait3);
  if (!failsNow("waitpid")) return real_wait3(status, options, usage);
  if (!coreImage) return fail();
  pid_t ended = real_wait3(status, options, usage);
  markCore(ended, status);
  return ended;
}

pid_t wait4(pid_t pid, int *status, int options, struct rusage *usage) {
  REAL(wait4);
  if (!failsNow("waitpid")) return real_wait4(pid, status, options, usage);
  if (!coreImage) return fail();
  pid_t ended = real_wait4(pid, status, options, usage);
  markCore(ended, status);
  return ended;
}

int waitid(idtype_t type, id_t id, siginfo_t *info, int options) {
  REAL(waitid);
  if (!failsNow("waitpid")) return real_waitid(type, id, info, options);
  if (!coreImage) return fail();
  int done = real_waitid(type, id, info, options);
  if (done == 0 && info != NULL && info->si_code == CLD_KILLED) info->si_code = CLD_DUMPED;
  return done;
}

/* ---- fprintf: every call that writes into a stream ----------------------------------------- */

int vfprintf(FILE *stream, const char *format, va_list args) {
  REAL(vfprintf);
  if (failsNow("fprintf")) return fail();
  return real_vfprintf(stream, format, args);
}

int fprintf(FILE *stream, const char *format, ...) {
  REAL(vfprintf);
  if (failsNow("fprintf")) return fail();
  va_list args;
  va_start(args, format);
  int n = real_vfprintf(stream, format, args);
  va_end(args);
  return n;
}

int printf(const char *format, ...) {
  REAL(vfprintf);
  if (failsNow("fprintf")) return fail();
  va_list args;
  va_start(args, format);
  int n = real_vfprintf(stdout, format, args);
  va_end(args);
  return n;
}

/* The forms that a build with _FORTIFY_SOURCE calls in place of the three above. */
int __vfprintf_chk(FILE *stream, int flag, const char *format, va_list args) {
  REAL(__vfprintf_chk);
  if (failsNow("fprintf")) return fail();
  return real___vfprintf_chk(stream, flag, format, args);
}

int __fprintf_chk(FILE *stream, int flag, const char *format, ...) {
  REAL(__vfprintf_chk);
  if (failsNow("fprintf")) return fail();
  va_list args;
  va_start(args, format);
  int n = real___vfprintf_chk(stream, flag, format, args);
  va_end(args);
  return n;
}

int __printf_chk(int flag, const char *format, ...) {
  REAL(__vfprintf_chk);
  if (failsNow("fprintf")) return fail();
  va_list args;
  va_start(args, format);
  int n = real___vfprintf_chk(stdout, flag, format, args);
  va_end(args);
  return n;
}

int fputs(const char *text, FILE *stream) {
  REAL(fputs);
  if (failsNow("fprintf")) return fail();
  return real_fputs(text, stream);
}

int puts(const char *text) {
  REAL(puts);
  if (failsNow("fprintf")) return fail();
  return real_puts(text);
}

size_t fwrite(const void *data, size_t size, size_t items, FILE *stream) {
  REAL(fwrite);
  if (failsNow("fprintf")) {
    errno = failure;
    return 0;
  }
  return real_fwrite(data, size, items, stream);
}

int fputc(int c, FILE *stream) {
  REAL(fputc);
  if (failsNow("fprintf")) return fail();
  return real_fputc(c, stream);
}

int putc(int c, FILE *stream) {
  REAL(putc);
  if (failsNow("fprintf")) return fail();
  return real_putc(c, stream);
}

/* ---- threads ---------------------------------------------------------------------------- */

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                   void *arg) {
  REAL(pthread_create);
  if (failsNow("pthread_create")) return failure;
  return real_pthread_create(thread, attr, start, arg);
}

int pthread_join(pthread_t thread, void **result) {
  REAL(pthread_join);
  if (failsNow("pthread_join")) {
    real_pthread_join(thread, NULL);
    return failure;
  }
  return real_pthread_join(thread, result);
}
