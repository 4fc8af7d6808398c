/* Exercises each call the fault shim can fail and prints what it returned, so that a
 * test can see the shim fail exactly the call it was asked to, in the chosen process.
 * With the argument "signalled" it instead waits for a child that ends by SIGTERM and
 * prints the signal and whether the status says a core image was left. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static void show(const char *who, const char *call, long result, int error) {
  if (result < 0)
    dprintf(STDOUT_FILENO, "%s %s -1 %s\n", who, call, strerror(error));
  else
    dprintf(STDOUT_FILENO, "%s %s %ld\n", who, call, result);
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

int main(int argc, char *argv[]) {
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
