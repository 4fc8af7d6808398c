/* A stand-in for an outside command (sort, unzip) that records how it was started.
 *
 * Installed as a copy named after the command it replaces, first on PATH. Beside the
 * copy, NAME.conf holds two lines: the mode ("cat": copy standard input to standard
 * output; "read": read standard input and write nothing; "none": leave standard input
 * alone; "signal N": read standard input, then end by signal N) and the exit status.
 * It writes NAME.log, one fact a line: its argument vector, every open descriptor with
 * what it refers to, its pid and parent pid, and its working directory; and NAME.stdin,
 * the bytes it read. */
#define _GNU_SOURCE
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 16);
  if (n < 0) return 125;
  self[n] = '\0';

  char name[PATH_MAX + 16];
  char mode[32] = "cat";
  int status = 0, sig = 0;
  snprintf(name, sizeof name, "%s.conf", self);
  FILE *conf = fopen(name, "r");
  if (conf != NULL) {
    if (fscanf(conf, "%31s", mode) != 1) strcpy(mode, "cat");
    if (strcmp(mode, "signal") == 0 && fscanf(conf, "%d", &sig) != 1) sig = SIGTERM;
    if (fscanf(conf, "%d", &status) != 1) status = 0;
    fclose(conf);
  }

  /* Descriptors first, before this program opens anything of its own. */
  char fds[65536] = "";
  DIR *dir = opendir("/proc/self/fd");
  if (dir == NULL) return 125;
  struct dirent *entry;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(dir)) continue;
    char link[300], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%s", entry->d_name);
    ssize_t len = readlink(link, target, sizeof target - 1);
    target[len < 0 ? 0 : len] = '\0';
    size_t used = strlen(fds);
    if (used + strlen(target) + 300 < sizeof fds)
      sprintf(fds + used, "fd %s=%s\n", entry->d_name, target);
  }
  closedir(dir);

  snprintf(name, sizeof name, "%s.log", self);
  FILE *log = fopen(name, "w");
  if (log == NULL) return 125;
  fprintf(log, "argc=%d\n", argc);
  for (int i = 0; i < argc; i++) fprintf(log, "argv[%d]=%s\n", i, argv[i]);
  fputs(fds, log);
  fprintf(log, "pid=%d\nppid=%d\n", (int)getpid(), (int)getppid());
  char cwd[PATH_MAX];
  fprintf(log, "cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
  fclose(log);

  if (strcmp(mode, "none") != 0) {
    snprintf(name, sizeof name, "%s.stdin", self);
    FILE *copy = fopen(name, "w");
    if (copy == NULL) return 125;
    char buf[4096];
    ssize_t got;
    while ((got = read(0, buf, sizeof buf)) > 0) {
      fwrite(buf, 1, (size_t)got, copy);
      if (strcmp(mode, "cat") == 0 && write(1, buf, (size_t)got) != got) return 124;
    }
    fclose(copy);
  }
  if (sig != 0) {
    signal(sig, SIG_DFL);
    raise(sig);
  }
  return status;
}
