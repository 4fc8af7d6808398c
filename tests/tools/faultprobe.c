/* Exercises each call the fault shim can fail and prints what it returned, so that a
 * test can see the shim fail exactly the call it was asked to, in the chosen process.
 * With the argument "signalled" it instead waits for a child that ends by SIGTERM and
 * prints the signal and whether the status says a core image was left. With "entry NAME"
 * it makes the one library call NAME (read, recv, readv, fputs, wait3, ...) and prints
 * "entry NAME RESULT" on standard error, so that a test can see which injection fails
 * which entry point. Its standard output is then /dev/null, where the stream calls write. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

/* One line per call, written straight to the descriptor: no stream call of the probe's own
 * is counted. The entry calls' lines go to standard error. */
static void show(const char *who, const char *call, long result, int error) {
  const int fd = strcmp(who, "entry") == 0 ? STDERR_FILENO : STDOUT_FILENO;
  if (result < 0)
    dprintf(fd, "%s %s -1 %s\n", who, call, strerror(error));
  else
    dprintf(fd, "%s %s %ld\n", who, call, result);
}

static void *idle(void *arg) { return arg; }

static void calls(const char *who) {
  char buf[4];
  int zero = open("/dev/zero", O_RDONLY);
  for (int i = 0; i < 2; i++) {
    ssize_t n = read(zero, buf, sizeof buf);
    show(who, "read", (long)n, errno);
  }
  close(zero);
  ssize_t n = write(2, "abcdef", 6);
  show(who, "write", (long)n, errno);
  int fd = dup2(2, 9);
  show(who, "dup2", fd, errno);
  pthread_t th;
  int rc = pthread_create(&th, NULL, idle, NULL);
  show(who, "pthread_create", rc == 0 ? 0 : -1, rc);
  if (rc == 0) {
    rc = pthread_join(th, NULL);
    show(who, "pthread_join", rc == 0 ? 0 : -1, rc);
  }
}

static int signalled(void) {
  pid_t child = fork();
  if (child == 0) {
    raise(SIGTERM);
    _exit(0);
  }
  int status;
  if (waitpid(child, &status, 0) != child) return 1;
  dprintf(STDOUT_FILENO, "signal %d, core image %d\n", WTERMSIG(status), WCOREDUMP(status) ? 1 : 0);
  return 0;
}

static int formatted(FILE *stream, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = vfprintf(stream, format, args);
  va_end(args);
  return n;
}

/* A child that ends at once, for the wait calls. */
static pid_t ended(void) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  return child;
}

/* Makes the call `name` once; its result, or -1 with errno set. */
static long entry(const char *name) {
  char buf[4] = "abc";
  struct iovec piece = {buf, sizeof buf};
  int zero = open("/dev/zero", O_RDONLY), null = open("/dev/null", O_WRONLY);
  int ends[2], sockets[2] = {-1, -1};
  /* Only the calls that a socket needs make one, so that no other entry's family sees a
   * call of the setting up. */
  if (strncmp(name, "recv", 4) == 0 || strncmp(name, "send", 4) == 0) {
    if (syscall(SYS_socketpair, AF_UNIX, SOCK_STREAM, 0, sockets) != 0) return -2;
    if (name[0] == 'r' && syscall(SYS_write, sockets[1], "abcdefgh", 8) != 8) return -2;
  }
  FILE *stream = fdopen(dup(null), "w");
  setvbuf(stream, NULL, _IONBF, 0);
  int status;
  siginfo_t info;
  pthread_t th;
  if (strcmp(name, "read") == 0) return read(zero, buf, sizeof buf);
  if (strcmp(name, "recv") == 0) return recv(sockets[0], buf, sizeof buf, 0);
  if (strcmp(name, "recvfrom") == 0) return recvfrom(sockets[0], buf, sizeof buf, 0, NULL, NULL);
  if (strcmp(name, "readv") == 0) return readv(zero, &piece, 1);
  if (strcmp(name, "write") == 0) return write(null, buf, sizeof buf);
  if (strcmp(name, "send") == 0) return send(sockets[0], buf, sizeof buf, 0);
  if (strcmp(name, "sendto") == 0) return sendto(sockets[0], buf, sizeof buf, 0, NULL, 0);
  if (strcmp(name, "writev") == 0) return writev(null, &piece, 1);
  if (strcmp(name, "close") == 0) return close(zero);
  if (strcmp(name, "dup2") == 0) return dup2(zero, 20);
  if (strcmp(name, "dup3") == 0) return dup3(zero, 20, O_CLOEXEC);
  if (strcmp(name, "pipe") == 0) return pipe(ends);
  if (strcmp(name, "pipe2") == 0) return pipe2(ends, O_CLOEXEC);
  if (strcmp(name, "socketpair") == 0) return socketpair(AF_UNIX, SOCK_STREAM, 0, ends);
  if (strcmp(name, "fork") == 0) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    if (child > 0) waitpid(child, &status, 0);
    return child > 0 ? 0 : -1;
  }
  if (strcmp(name, "waitpid") == 0) return waitpid(ended(), &status, 0) > 0 ? 0 : -1;
  if (strcmp(name, "wait") == 0) return ended() > 0 && wait(&status) > 0 ? 0 : -1;
  if (strcmp(name, "wait3") == 0) return ended() > 0 && wait3(&status, 0, NULL) > 0 ? 0 : -1;
  if (strcmp(name, "wait4") == 0) return wait4(ended(), &status, 0, NULL) > 0 ? 0 : -1;
  if (strcmp(name, "waitid") == 0) return waitid(P_PID, (id_t)ended(), &info, WEXITED);
  if (strcmp(name, "fprintf") == 0) return fprintf(stream, "%s", buf);
  if (strcmp(name, "vfprintf") == 0) return formatted(stream, "%s", buf);
  if (strcmp(name, "printf") == 0) return printf("%s", buf);
  if (strcmp(name, "fputs") == 0) return fputs(buf, stream) == EOF ? -1 : 0;
  if (strcmp(name, "puts") == 0) return puts(buf) == EOF ? -1 : 0;
  if (strcmp(name, "fwrite") == 0) return fwrite(buf, 1, sizeof buf, stream) == sizeof buf ? 0 : -1;
  if (strcmp(name, "fputc") == 0) return fputc('a', stream) == EOF ? -1 : 0;
  if (strcmp(name, "putc") == 0) return putc('a', stream) == EOF ? -1 : 0;
  if (strcmp(name, "pthread_create") == 0) {
    int rc = pthread_create(&th, NULL, idle, NULL);
    if (rc == 0) pthread_join(th, NULL);
    errno = rc;
    return rc == 0 ? 0 : -1;
  }
  if (strcmp(name, "pthread_join") == 0) {
    if (pthread_create(&th, NULL, idle, NULL) != 0) return -2;
    int rc = pthread_join(th, NULL);
    errno = rc;
    return rc == 0 ? 0 : -1;
  }
  return -2;
}

int main(int argc, char *argv[]) {
  if (argc > 2 && strcmp(argv[1], "entry") == 0) {
    if (freopen("/dev/null", "w", stdout) == NULL) return 1;
    setvbuf(stdout, NULL, _IONBF, 0);
    errno = 0;
    long result = entry(argv[2]);
    if (result == -2) {
      dprintf(STDERR_FILENO, "entry %s: no such entry, or its setting up failed\n", argv[2]);
      return 1;
    }
    show("entry", argv[2], result, errno);
    return 0;
  }
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc > 1 && strcmp(argv[1], "signalled") == 0) return signalled();
  calls("parent");
  pid_t child = fork();
  if (child == -1) {
    show("parent", "fork", -1, errno);
    return 0;
  }
  if (child == 0) {
    calls("child");
    return 0;
  }
  int status;
  pid_t done = waitpid(child, &status, 0);
  int error = errno;
  if (done != child) waitpid(child, &status, 0); /* the child's lines come first */
  show("parent", "waitpid", done == child ? 0 : -1, error);
  return 0;
}
