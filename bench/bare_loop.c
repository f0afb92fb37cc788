// zv-bare-loop: the floor of a supervisor's restart, for the cost benchmark.
// For ever: runs PROGRAM -version with its output read through a pipe and
// waits for it, then starts PROGRAM ARGS and waits for it. No back-off, no
// state, no log.
//
//   zv-bare-loop PROGRAM [ARGS...]
//
// Ends with status 1 when a start fails, rather than spinning.

#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static int WaitFor(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

// The version probe, as a supervisor makes it: output captured and read to
// its end, the exit status collected.
static int Probe(const char* program) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  char* argv[] = {(char*)program, "-version", NULL};
  pid_t pid;
  int err = posix_spawn(&pid, program, &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    return -1;
  }
  char buffer[256];
  while (read(fds[0], buffer, sizeof buffer) > 0) {
  }
  close(fds[0]);
  WaitFor(pid);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: zv-bare-loop PROGRAM [ARGS...]\n");
    return 2;
  }
  for (;;) {
    if (Probe(argv[1]) != 0) return 1;
    pid_t pid;
    if (posix_spawn(&pid, argv[1], NULL, NULL, argv + 1, environ) != 0) {
      return 1;
    }
    WaitFor(pid);
  }
}
