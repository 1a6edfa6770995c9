/* The filing floor: the file work the agent's promise needs for one invoice,
 * alone, in plain POSIX calls, the same steps in the same order as the agent
 * (pipeline claim, submission note, ArchiveMove in place, the saved answer and
 * receipt, the archive move, the day folder's sync):
 *   1. rename Inbox/N.inp -> Processing/N.inp (never over a file there)
 *   2. the submission note: an extended attribute on the file, fsync
 *   3. the result lines appended in place under a size note, fsync
 *   4. N.inp.response.json and N.inp.receipt.txt: temp file, write, fsync, rename
 *   5. rename Processing/N.inp -> Archive/DAY/N.inp (never over a file there),
 *      the notes cleared, the day folder fsynced
 * No HTTP, no parsing, no logging: what any design that keeps every answer
 * durable pays per file in system calls.
 *   filing_floor DIR [FILES]      (FILES: 1000)
 * Prints one line:
 *   filing floor: FILES files, CPU X ms per file (user U, sys S), wall W ms per file
 * Exits non-zero when a step fails (naming it). Where the file system has no
 * extended attributes the notes become small side files, as in the agent. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

static const char kInvoice[] =
    "K;______;7;x;0\n"
    "S;Hljeb bijeli 500g;1.20;2;kom;0;2;0;3871234000011\n"
    "S;Mlijeko 1l;1.85;3;kom;0;2;0;3870000123456\n"
    "T;0\n";
static const char kResultLines[] =
    "R;InvoiceNumber;ABCD1234-ABCD1234-1234\n"
    "R;TotalAmount;7.95\n"
    "R;SdcDateTime;2024-05-06T10:11:12.345+02:00\n"
    "R;VerificationUrl;https://example.invalid/v/?vl=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
    "R;Status;OK\n";

static char response[1800];
static char receipt[1200];

static void die(const char* what, const char* path) {
  fprintf(stderr, "filing floor: %s %s: %s\n", what, path, strerror(errno));
  exit(1);
}

/* A path built into a buffer of PATH_BYTES; one that does not fit ends the run. */
enum { PATH_BYTES = 4096 };
static void makePath(char* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(out, PATH_BYTES, format, args);
  va_end(args);
  if (n < 0 || n >= PATH_BYTES) {
    fprintf(stderr, "filing floor: a path longer than %d bytes\n", PATH_BYTES - 1);
    exit(2);
  }
}

static double seconds(struct timeval tv) { return (double)tv.tv_sec + (double)tv.tv_usec / 1e6; }

static void writeAll(int fd, const char* data, size_t size, off_t at, const char* path) {
  while (size > 0) {
    ssize_t n = pwrite(fd, data, size, at);
    if (n < 0) die("write", path);
    data += n;
    size -= (size_t)n;
    at += n;
  }
}

/* A fresh temp file in dir, written and fsynced, renamed to path. */
static void writeDurable(const char* dir, const char* path, const char* data, size_t size) {
  static unsigned counter;
  char tmp[PATH_BYTES];
  makePath(tmp, "%s/.tesmora-%u.tmp", dir, counter++);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) die("open", tmp);
  writeAll(fd, data, size, 0, tmp);
  if (fsync(fd) != 0) die("fsync", tmp);
  if (close(fd) != 0) die("close", tmp);
  if (rename(tmp, path) != 0) die("rename", tmp);
}

/* A note on the file: an extended attribute, else a side file beside it. */
static int setNote(int fd, const char* path, const char* name, const char* value) {
  if (fsetxattr(fd, name, value, strlen(value), 0) == 0) return 1;
  if (errno != ENOTSUP) die("setxattr", path);
  char side[PATH_BYTES], dir[PATH_BYTES];
  makePath(side, "%s.submission", path);
  makePath(dir, "%s", path);
  *strrchr(dir, '/') = '\0';
  writeDurable(dir, side, value, strlen(value));
  return 0;
}

static void clearNote(const char* path) {
  char side[PATH_BYTES];
  (void)removexattr(path, "user.tesmora.submission");
  makePath(side, "%s.submission", path);
  (void)unlink(side);
}

static void fileOne(const char* root, const char* day, int i) {
  char inbox[PATH_BYTES], processing[PATH_BYTES], target[PATH_BYTES], side[PATH_BYTES], note[128];
  makePath(inbox, "%s/Inbox/F%d.inp", root, i);
  makePath(processing, "%s/Processing/F%d.inp", root, i);
  makePath(target, "%s/F%d.inp", day, i);

  /* 1. The claim. */
  if (renameat2(AT_FDCWD, inbox, AT_FDCWD, processing, RENAME_NOREPLACE) != 0) die("rename", inbox);

  /* 2. The submission note, durable before the device is asked. */
  int fd = open(processing, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) die("open", processing);
  snprintf(note, sizeof note, "%032x\n%ld", i, (long)time(NULL) * 1000000000L);
  if (setNote(fd, processing, "user.tesmora.submission", note) && fsync(fd) != 0) die("fsync", processing);
  close(fd);

  /* 3. The input read back, the result lines appended in place. */
  char input[4096];
  fd = open(processing, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open", processing);
  struct stat st, there;
  if (fstat(fd, &st) != 0) die("fstat", processing);
  ssize_t size = read(fd, input, sizeof input);
  if (size < 0) die("read", processing);
  close(fd);
  fd = open(processing, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) die("open", processing);
  if (fstat(fd, &st) != 0 || stat(day, &there) != 0) die("stat", processing);
  char sizeNote[32];
  snprintf(sizeNote, sizeof sizeNote, "%zd", size);
  const int noted = fsetxattr(fd, "user.tesmora.input-size", sizeNote, strlen(sizeNote), 0) == 0;
  writeAll(fd, kResultLines, sizeof kResultLines - 1, size, processing);
  if (fsync(fd) != 0) die("fsync", processing);

  /* 4. The saved answer and the receipt text. */
  makePath(side, "%s.response.json", target);
  writeDurable(day, side, response, sizeof response);
  makePath(side, "%s.receipt.txt", target);
  writeDurable(day, side, receipt, sizeof receipt);

  /* 5. Into the day folder. */
  if (renameat2(AT_FDCWD, processing, AT_FDCWD, target, RENAME_NOREPLACE) != 0) die("rename", processing);
  if (noted) (void)fremovexattr(fd, "user.tesmora.input-size");
  close(fd);
  clearNote(processing);
  clearNote(target);
  int dfd = open(day, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || fsync(dfd) != 0) die("fsync", day);
  close(dfd);
}

static void makeDir(const char* path) {
  if (mkdir(path, 0755) != 0 && errno != EEXIST) die("mkdir", path);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: filing_floor DIR [FILES]\n");
    return 2;
  }
  const char* root = argv[1];
  const int files = argc > 2 ? atoi(argv[2]) : 1000;
  if (files <= 0) {
    fprintf(stderr, "filing floor: FILES must be a positive number\n");
    return 2;
  }
  memset(response, 'j', sizeof response);
  memset(receipt, 'r', sizeof receipt);
  char path[PATH_BYTES], day[PATH_BYTES];
  makeDir(root);
  makePath(path, "%s/Inbox", root);
  makeDir(path);
  makePath(path, "%s/Processing", root);
  makeDir(path);
  makePath(path, "%s/Archive", root);
  makeDir(path);
  makePath(day, "%s/Archive/2024-05-06", root);
  makeDir(day);
  /* The ERP's writes are not the agent's work. */
  for (int i = 0; i < files; ++i) {
    makePath(path, "%s/Inbox/F%d.inp", root, i);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("open", path);
    writeAll(fd, kInvoice, sizeof kInvoice - 1, 0, path);
    close(fd);
  }

  struct rusage before, after;
  struct timespec t0, t1;
  getrusage(RUSAGE_SELF, &before);
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (int i = 0; i < files; ++i) fileOne(root, day, i);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  getrusage(RUSAGE_SELF, &after);

  const double user = seconds(after.ru_utime) - seconds(before.ru_utime);
  const double sys = seconds(after.ru_stime) - seconds(before.ru_stime);
  const double wall = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
  printf("filing floor: %d files, CPU %.4f ms per file (user %.4f, sys %.4f), wall %.3f ms per file\n", files,
         (user + sys) * 1000 / files, user * 1000 / files, sys * 1000 / files, wall * 1000 / files);
  return 0;
}
