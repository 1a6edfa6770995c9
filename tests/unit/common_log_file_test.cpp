// The log file on real files: rotation by size and following a file that was
// moved or deleted from outside.
#include "common/log_file.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "support/temp_dir.h"

namespace tesmora {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// "line 07 ......\n": 30 bytes each.
std::string line(int n) { return fmt::format("line {:02} {:.<21}\n", n, ""); }

std::string contentOf(const std::string& path) { return readFile(path).value_or("<missing>"); }

// agent.log.K … agent.log.1 then agent.log, oldest first, as one text.
std::string allInOrder(const TempDir& dir, int backups) {
  std::string all;
  for (int k = backups; k >= 1; --k) all += contentOf(dir.file(fmt::format("agent.log.{}", k)));
  return all + contentOf(dir.file("agent.log"));
}

TEST(LogFile, RotatesBetweenLinesAndKeepsTheConfiguredBackups) {
  struct Case {
    int64_t maxBytes;
    int64_t maxBackups;
    int filesLeft;    // agent.log plus numbered ones
    int firstKept;    // the oldest line still on disk
  } cases[] = {
      {0, 3, 1, 0},      // no rotation
      {-5, 3, 1, 0},     // no rotation
      {100, 0, 7, 0},    // 3 lines a file, every old file kept: 20 lines in 7 files
      {100, 2, 3, 12},   // the newest two old files and the current one
      {90, 1, 2, 15},    // exactly three lines fit
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file("agent.log");
    dir.writeFile("agent.log.9", "left from a larger MaxBackups\n");
    {
      auto log = LogFile::open(path, {c.maxBytes, c.maxBackups});
      ASSERT_TRUE(log) << log.error().text;
      for (int n = 0; n < 20; ++n) (*log)->write(line(n));
    }
    int files = 0;
    bool leftoverKept = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (contentOf(entry.path()) == "left from a larger MaxBackups\n") {
        leftoverKept = true;
        continue;
      }
      ++files;
      if (c.maxBytes > 0) {
        EXPECT_LE(std::filesystem::file_size(entry), static_cast<uintmax_t>(c.maxBytes)) << entry;
      }
    }
    std::string want;
    for (int n = c.firstKept; n < 20; ++n) want += line(n);
    const int backups = c.filesLeft - 1;
    EXPECT_EQ(files, c.filesLeft) << c.maxBytes << "/" << c.maxBackups;
    EXPECT_EQ(allInOrder(dir, backups), want) << c.maxBytes << "/" << c.maxBackups;
    // A rotation with a MaxBackups removes what lies beyond it; without one
    // every old file is kept (moved up).
    EXPECT_EQ(leftoverKept, c.maxBytes <= 0 || c.maxBackups <= 0) << c.maxBytes << "/" << c.maxBackups;
  }
}

TEST(LogFile, ALineLargerThanTheLimitIsWrittenWhole) {
  TempDir dir;
  auto log = LogFile::open(dir.file("agent.log"), {50, 5});
  ASSERT_TRUE(log);
  const std::string big(120, 'b');
  for (const std::string& text : {line(1), big + "\n", line(2)}) (*log)->write(text);
  EXPECT_EQ(contentOf(dir.file("agent.log.2")), line(1));
  EXPECT_EQ(contentOf(dir.file("agent.log.1")), big + "\n");
  EXPECT_EQ(contentOf(dir.file("agent.log")), line(2));
}

TEST(LogFile, FollowsAFileMovedOrDeletedFromOutside) {
  TempDir dir;
  const std::string path = dir.file("agent.log");
  auto log = LogFile::open(path, {0, 0});
  ASSERT_TRUE(log);
  (*log)->write(line(1));

  // Move-and-create: lines of the same second still reach the moved file.
  ASSERT_EQ(::rename(path.c_str(), dir.file("agent.log.old").c_str()), 0);
  dir.writeFile("agent.log", "");
  (*log)->write(line(2));
  std::this_thread::sleep_for(1100ms);
  (*log)->write(line(3));
  EXPECT_EQ(contentOf(dir.file("agent.log.old")), line(1) + line(2));
  EXPECT_EQ(contentOf(path), line(3));

  // Deleted: a new file appears under the path.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  std::this_thread::sleep_for(1100ms);
  (*log)->write(line(4));
  EXPECT_EQ(contentOf(path), line(4));
}

TEST(LogFile, AnotherWritersRotationIsFollowedNotRepeated) {
  TempDir dir;
  const std::string path = dir.file("agent.log");
  auto service = LogFile::open(path, {100, 0}, 1h);
  auto command = LogFile::open(path, {100, 0}, 1h);
  ASSERT_TRUE(service && command);
  for (int n = 0; n < 3; ++n) (*service)->write(line(n));
  (*command)->write(line(3));  // rotates: lines 0-2 go to agent.log.1
  (*service)->write(line(4));  // full by its own file, but the path names a fresh one
  EXPECT_EQ(contentOf(dir.file("agent.log.1")), line(0) + line(1) + line(2));
  EXPECT_EQ(contentOf(path), line(3) + line(4));
  EXPECT_FALSE(pathExists(dir.file("agent.log.2")));
}

TEST(LogFile, OpenFailureNamesThePath) {
  auto log = LogFile::open("/nonexistent-folder/agent.log", {0, 0});
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().text, "open /nonexistent-folder/agent.log: no such file or directory");
}

}  // namespace
}  // namespace tesmora
