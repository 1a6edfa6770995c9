// Whole-file writes that replace by rename, bounded reads of files that must be
// regular, the ownership check made before a file is trusted, and moves onto
// another file system.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/shared_sync.h"
#include "support/temp_dir.h"

namespace tesmora {
namespace {

using testing::TempDir;

// Not the account the test runs as. Only a privileged process may give a file to another uid, so
// the tests that chown to it need root. The number also appears as text in a refusal checked
// further down.
constexpr uid_t kNobody = 65534;

// Uses lstat, so a link is described as itself and not as its target. A failed call is reported
// without ending the test, and the caller then gets a zeroed struct whose mode matches no file
// type.
struct stat lstatOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Whatever stands at the name — a link to a file elsewhere, a dangling link, a
// file of another account with a wide mode — is replaced by a new regular
// file of this process with the given mode; nothing outside is touched.
TEST(ReplaceByRename, NeverWritesThroughWhatStandsAtTheName) {
  ::umask(022);
  enum class Before { LinkToFile, DanglingLink, ForeignFile, Nothing };
  using Writer = VoidResult (*)(const std::string&, std::string_view, mode_t);
  // The lambda passes exactly three arguments and captures nothing, so it converts to the Writer
  // pointer. That lets both write functions run through the same loop: 2 writers times 4 starting
  // states make 8 runs, each with fresh folders.
  const Writer atomic = [](const std::string& p, std::string_view d, mode_t m) { return writeFileAtomic(p, d, m); };
  for (Writer write : {atomic, Writer{writeFileReplace}}) {
    for (Before before : {Before::LinkToFile, Before::DanglingLink, Before::ForeignFile, Before::Nothing}) {
      SCOPED_TRACE(static_cast<int>(before));
      TempDir outside;
      TempDir dir;
      const std::string victim = outside.writeFile("victim", "precious");
      const std::string name = dir.file("config.ini");
      if (before != Before::Nothing && before != Before::ForeignFile) {
        // The dangling link names a file that does not exist yet. A write that followed the link
        // would create it in the outside folder, which the last check of the loop looks for.
        const std::string target = before == Before::LinkToFile ? victim : outside.file("created");
        ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0);
      }
      if (before == Before::ForeignFile) {
        dir.writeFile("config.ini", "old");
        // Gives the old file an owner and a mode that both differ from what is wanted, so a write
        // that reused the file would show up in either check below.
        ASSERT_EQ(::chown(name.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chmod(name.c_str(), 0666), 0);
      }

      ASSERT_TRUE(write(name, "new content", 0600));
      struct stat st = lstatOf(name);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      // The umask of 022 takes no bits from 0600, so the mode can be compared exactly. The 0666 of
      // the replaced file must not carry over.
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(dir.readFile("config.ini"), "new content");
      EXPECT_EQ(outside.readFile("victim"), "precious");
      // Also catches a writer that leaves the victim's text alone but sets the mode through the
      // link: 0600 would then stand here instead of 0644.
      EXPECT_EQ(lstatOf(victim).st_mode & 07777, 0644u);
      EXPECT_FALSE(pathExists(outside.file("created")));
    }
  }
}

TEST(ReadRegularFile, RefusesWhatIsNoBoundedRegularFile) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir.file("zero");
  // A character device has no meaningful size but yields bytes without end, so comparing its size
  // with the limit could not stop the read. The file type has to decide.
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  // One byte on each side of the limit used below: 1025 must be refused and 1024 must still be
  // read, so the limit itself is allowed.
  dir.writeFile("big", std::string(1025, 'x'));
  dir.writeFile("fits", std::string(1024, 'x'));

  const auto start = std::chrono::steady_clock::now();
  auto r = readRegularFile(fifo, 1024);  // no writer: a plain open would wait forever
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "read " + fifo + ": not a regular file");
  // Reached only once the read has returned. Five seconds catch a wait that gave up late and still
  // leave room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  r = readRegularFile(zero, 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "read " + zero + ": not a regular file");

  r = readRegularFile(dir.file("big"), 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "read " + dir.file("big") + ": file too large (1025 bytes, limit 1024 bytes)");

  // A failed read becomes an empty string here, so it shows as a mismatch and no missing value is
  // accessed.
  EXPECT_EQ(readRegularFile(dir.file("fits"), 1024).value_or(""), std::string(1024, 'x'));
  r = readRegularFile(dir.file("missing"), 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
}

// Onto a tmpfs of the test's own: the file arrives whole with its mode and
// its attributes, a link as the link; a taken name or a failed copy leaves the
// source where it was and nothing at the target.
TEST(MoveFile, OntoAnotherFileSystemCopiesFlushesAndRemovesTheSource) {
  TempDir dir;
  const std::string other = dir.file("other");
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  // The 64 KiB cap matters: the 128 KiB file made below cannot fit, which is how the test brings
  // about a copy that fails part way.
  if (::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "mounting a tmpfs needs root and mount rights";
  }
  // Declared after dir and so destroyed before it: the tmpfs is detached first, also when an
  // ASSERT leaves the test early. MNT_DETACH succeeds even if something still holds a file open
  // there.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{other};

  // Not every tmpfs accepts user attributes, so a throwaway file is tried first. The attribute
  // check below runs only if both file systems take them; otherwise the rest of the test still
  // counts.
  const std::string probe = dir.writeFile("other/probe", "");
  const bool otherKeepsAttrs = ::setxattr(probe.c_str(), "user.x", "1", 1, 0) == 0;
  ::unlink(probe.c_str());
  const std::string file = dir.writeFile("a.inp", "the invoice\n");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const bool attrs = ::setxattr(file.c_str(), "user.tesmora.submission", "k\n1", 3, 0) == 0;
  // The target can be read, so a move that followed the link would succeed and leave a regular
  // file. The S_ISLNK check below tells the two apart.
  ASSERT_EQ(::symlink("/etc/passwd", dir.file("link.inp").c_str()), 0);
  const std::string big = dir.writeFile("big.inp", std::string(128 * 1024, 'x'));
  dir.writeFile("other/taken.inp", "already here");
  dir.writeFile("taken.inp", "mine");

  // A rename between two mounts fails with EXDEV, so this move can only work by copying.
  ASSERT_TRUE(moveFile(file, dir.file("other/a.inp")));
  EXPECT_FALSE(pathExists(file));
  EXPECT_EQ(dir.readFile("other/a.inp"), "the invoice\n");
  EXPECT_EQ(lstatOf(dir.file("other/a.inp")).st_mode & 07777, 0640u);
  char value[8] = {};
  if (attrs && otherKeepsAttrs) {
    // getxattr returns the length of the value: 3 for "k", the line feed and "1".
    EXPECT_EQ(::getxattr(dir.file("other/a.inp").c_str(), "user.tesmora.submission", value, sizeof value), 3);
  }

  ASSERT_TRUE(moveFile(dir.file("link.inp"), dir.file("other/link.inp")));
  EXPECT_TRUE(S_ISLNK(lstatOf(dir.file("other/link.inp")).st_mode));

  struct Refused {
    const char* name;
    ErrorKind kind;
  };
  // taken.inp is refused because the target name exists, big.inp because the tmpfs runs out of
  // room. The different kinds let a caller tell a name clash from a storage problem.
  for (const Refused& r : {Refused{"taken.inp", ErrorKind::Exists}, Refused{"big.inp", ErrorKind::Storage}}) {
    SCOPED_TRACE(r.name);
    auto moved = moveFile(dir.file(r.name), dir.file(std::string("other/") + r.name));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind, r.kind) << moved.error().text;
    EXPECT_TRUE(pathExists(dir.file(r.name)));
  }
  EXPECT_EQ(dir.readFile("other/taken.inp"), "already here");
  // The copy had begun when space ran out, so this holds only if the partial file is removed
  // again.
  EXPECT_FALSE(pathExists(dir.file("other/big.inp")));
  EXPECT_EQ(dir.readFile("big.inp").size(), 128u * 1024);
}

TEST(CheckPrivate, OwnerAndWriteBits) {
  TempDir dir;
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    const char* refusal;  // nullptr: trusted
  };
  // Modes differ from 0755 by one write bit: 0775 adds 020 for the group, 0757 adds 002 for
  // others. The foreign file keeps 0755, so only its owner can cause the refusal. Setting these
  // owners needs root.
  const Case cases[] = {
      {"mine", 0, 0755, nullptr},
      {"group-writable", 0, 0775, "can be written by other accounts (mode 0775)"},
      {"world-writable", 0, 0757, "can be written by other accounts (mode 0757)"},
      {"foreign", kNobody, 0755, "is owned by another account (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.writeFile(c.name, "x");
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto r = checkPrivate(path);
    if (!c.refusal) {
      EXPECT_TRUE(r) << r.error().text;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, path + " " + c.refusal);
    }
  }
  // The target was accepted in the loop above, so the refusal here comes from the name being a
  // link.
  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(dir.file("mine").c_str(), link.c_str()), 0);
  EXPECT_FALSE(checkPrivate(link));
}

// Callers at the same time share flushes, and each returns only after a flush
// that started after it was called: that flush covers its changes.
TEST(SharedFolderSync, EveryCallerIsCoveredByAFlushThatStartedAfterItAndCallersShareThem) {
  using Clock = std::chrono::steady_clock;
  struct Span {
    Clock::time_point start, end;
  };
  std::mutex mu;
  std::vector<Span> flushes;
  std::atomic<bool> failNext = false;
  // Stands in for the real flush and records when it ran. The 20 ms sleep keeps a flush going long
  // enough for other callers to arrive meanwhile. Flushes may run on different callers' threads,
  // hence the lock around the vector.
  SharedFolderSync sync([&](const std::string& dir) -> VoidResult {
    EXPECT_EQ(dir, "/day");
    Span s{Clock::now(), {}};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.end = Clock::now();
    std::lock_guard lock(mu);
    flushes.push_back(s);
    // exchange clears the flag as it reads it, so exactly one flush fails. The span is already
    // stored by then, so a failed flush is counted too.
    if (failNext.exchange(false)) return fail("sync /day: input/output error");
    return {};
  });

  constexpr int kCallers = 40;
  std::vector<Span> calls(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      // Spreads the 40 callers over ten start times, 0 to 63 ms in steps of 7, with four callers
      // at each. Caller 13, for example, waits 3 * 7 = 21 ms. Several steps fall within one 20 ms
      // flush.
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 10 * 7));
      // Taken before the call, with the end taken after it, so a covering flush must lie wholly
      // between the two. Each thread writes only its own element, which needs no lock.
      calls[i].start = Clock::now();
      EXPECT_TRUE(sync.sync("/day").has_value());
      calls[i].end = Clock::now();
    });
  }
  // After the joins no thread touches flushes or calls, so both are read below without the lock.
  for (auto& t : threads) t.join();
  ASSERT_FALSE(flushes.empty());
  // Without sharing there would be 40 flushes; fewer than 20 are required. The bound is loose
  // because thread timing varies.
  EXPECT_LT(flushes.size(), static_cast<size_t>(kCallers) / 2) << "callers did not share flushes";
  for (int i = 0; i < kCallers; ++i) {
    bool covered = false;
    // A flush already running when the caller arrived may have missed its changes. With a flush
    // from 0 to 20 ms, a caller arriving at 7 ms is not covered by it and has to wait for one that
    // starts later.
    for (const Span& f : flushes) covered = covered || (f.start >= calls[i].start && f.end <= calls[i].end);
    EXPECT_TRUE(covered) << "caller " << i << " returned without a flush that started after it";
  }

  // Alone, a caller pays one flush; a failed flush is reported to its caller.
  flushes.clear();
  failNext = true;
  auto r = sync.sync("/day");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("input/output error"), std::string::npos);
  EXPECT_TRUE(sync.sync("/day").has_value());
  // One failed flush and one good one: the failure is not kept for the next caller, who gets a
  // flush of its own.
  EXPECT_EQ(flushes.size(), 2u);
}

}  // namespace
}  // namespace tesmora
