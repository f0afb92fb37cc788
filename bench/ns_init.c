// zv-bench-init: the first process of a PID namespace of the cost benchmark
// (unshare --pid --fork --mount-proc zv-bench-init ...). Starts the
// supervisor under test, reaps every orphan of the namespace, and ends with
// the supervisor's status.
//
//   zv-bench-init STAMP_FILE PROGRAM [ARGS...]
//
// The supervisor's child appends "launch NS" (CLOCK_MONOTONIC nanoseconds)
// to STAMP_FILE just before it executes PROGRAM, so that its start-up is
// timed from there. The supervisor is not the namespace's first process:
// orphans are reparented to this one, not to it, as on a real system.
//
// With ZV_BENCH_SLEEPERS=N it first starts N processes that sleep until it
// ends, to give the machine that many more processes. The sleepers and the
// supervisor are ended with it also outside a PID namespace of its own.

#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: zv-bench-init STAMP_FILE PROGRAM [ARGS...]\n");
    return 2;
  }
  int fd = open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  const char* sleepers = getenv("ZV_BENCH_SLEEPERS");
  long count = sleepers != NULL ? strtol(sleepers, NULL, 10) : 0;
  for (long i = 0; i < count; ++i) {
    pid_t sleeper = fork();
    if (sleeper < 0) {
      perror("fork");
      return 1;
    }
    if (sleeper == 0) {
      close(fd);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) pause();
    }
  }
  pid_t supervisor = fork();
  if (supervisor < 0) return 1;
  if (supervisor == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[64];
    int n =
        snprintf(line, sizeof line, "launch %lld %d\n",
                 (long long)ts.tv_sec * 1000000000 + ts.tv_nsec, (int)getpid());
    if (write(fd, line, (size_t)n) != n) _exit(1);
    execv(argv[2], argv + 2);
    perror(argv[2]);
    _exit(127);
  }
  close(fd);
  for (;;) {
    int status;
    pid_t pid = wait(&status);
    if (pid < 0) return 1;
    if (pid == supervisor) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
}
