// zv-stamp-command: a stand-in Command for the cost benchmark, which does
// nothing but tell when it started and when it ended.
//
//   zv-stamp-command -version    prints "Zorvane Command <version>", exits 0
//   zv-stamp-command [ARGS...]   runs: appends "start NS PID" to the stamp
//                                file as its first act, and "exit NS PID"
//                                just before it exits
//
// NS is CLOCK_MONOTONIC in nanoseconds, comparable across the processes of
// one boot. Settings, from the environment it inherits:
//   ZV_STAMP_FILE           the stamp file (none: nothing is written)
//   ZV_STAMP_EXIT_AFTER_MS  exits this many milliseconds after its start
//                           (none: runs until it is killed)
//   ZV_STAMP_EXIT_CODE      ...with this exit code (default 0)
//   ZV_STAMP_VERSION        the version -version prints (default 1.0.0)
// It never talks to the Core's pipe.

#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int64_t NowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// One write with O_APPEND, so that lines of several processes never mix.
static void Stamp(const char* path, const char* what, int64_t ns) {
  if (path == NULL || *path == '\0') return;
  char line[96];
  int n = snprintf(line, sizeof line, "%s %lld %d\n", what, (long long)ns,
                   (int)getpid());
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t written = write(fd, line, (size_t)n);
  (void)written;
  close(fd);
}

int main(int argc, char** argv) {
  const int64_t started = NowNs();
  if (argc == 2 && strcmp(argv[1], "-version") == 0) {
    const char* version = getenv("ZV_STAMP_VERSION");
    printf("Zorvane Command %s\n", version ? version : "1.0.0");
    return 0;
  }
  const char* path = getenv("ZV_STAMP_FILE");
  Stamp(path, "start", started);

  const char* after = getenv("ZV_STAMP_EXIT_AFTER_MS");
  if (after == NULL || *after == '\0') {
    for (;;) pause();
  }
  const int64_t deadline = started + strtoll(after, NULL, 10) * 1000000;
  struct timespec until = {.tv_sec = deadline / 1000000000,
                           .tv_nsec = deadline % 1000000000};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) != 0) {
  }
  const char* code = getenv("ZV_STAMP_EXIT_CODE");
  Stamp(path, "exit", NowNs());
  _exit(code ? atoi(code) : 0);
}
