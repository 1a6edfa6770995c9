// The inotify wrapper against real files in a temp folder.
#include "agent/notifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tesmora {
namespace {

using testing::TempDir;
using Pred = std::function<bool(const NotifyItem&)>;

// Reads items until one satisfies pred, or gives up after the limit.
std::vector<NotifyItem> readUntil(Notifier& n, const Pred& pred,
                                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::stop_source giveUp;
  std::jthread timer([&](std::stop_token done) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, done, limit, [] { return false; })) giveUp.request_stop();
  });
  std::vector<NotifyItem> seen;
  while (auto items = n.next(giveUp.get_token())) {
    for (auto& item : *items) {
      seen.push_back(item);
      if (pred(item)) return seen;
    }
  }
  return seen;
}

Pred eventFor(const std::string& path, uint32_t kind) {
  return [=](const NotifyItem& item) {
    const auto* ev = std::get_if<NotifyEvent>(&item);
    return ev != nullptr && ev->path == path && ev->has(kind);
  };
}

bool anyMatch(const std::vector<NotifyItem>& items, const Pred& pred) {
  for (const auto& item : items) {
    if (pred(item)) return true;
  }
  return false;
}

bool sees(Notifier& n, const Pred& pred) { return anyMatch(readUntil(n, pred), pred); }

std::unique_ptr<Notifier> makeNotifier() {
  auto n = Notifier::create();
  if (!n) throw std::runtime_error(n.error().text);
  return std::move(*n);
}

TEST(NotifierFolder, ReportsKindsWithFullPaths) {
  TempDir dir;
  TempDir outside;
  auto n = makeNotifier();
  ASSERT_TRUE(n->addFolder(dir.path() + "/"));  // the reported path is still joined cleanly

  std::string created = dir.writeFile("a.inp", "x");
  EXPECT_TRUE(anyMatch(readUntil(*n, eventFor(created, kNotifyWrite)), eventFor(created, kNotifyCreate)));

  // A file moved in from elsewhere counts as created.
  std::string moved = dir.file("b.inp");
  ASSERT_EQ(::rename(outside.writeFile("b.inp", "y").c_str(), moved.c_str()), 0);
  auto movedIn = readUntil(*n, eventFor(moved, kNotifyMovedIn));
  EXPECT_TRUE(anyMatch(movedIn, eventFor(moved, kNotifyMovedIn)) && anyMatch(movedIn, eventFor(moved, kNotifyCreate)));

  std::ofstream(created, std::ios::app) << "more";
  EXPECT_TRUE(sees(*n, eventFor(created, kNotifyClosed)));  // written, and the stream closed

  // Nothing more happens: a deadline ends the wait with an empty list.
  auto quiet = n->next({}, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(quiet->empty());

  ASSERT_EQ(::chmod(created.c_str(), 0600), 0);
  EXPECT_TRUE(sees(*n, eventFor(created, kNotifyAttrib)));

  ASSERT_EQ(::rename(moved.c_str(), outside.file("back.inp").c_str()), 0);
  EXPECT_TRUE(sees(*n, eventFor(moved, kNotifyRename)));

  ASSERT_EQ(::unlink(created.c_str()), 0);
  EXPECT_TRUE(sees(*n, eventFor(created, kNotifyRemove)));
}

TEST(NotifierFolder, MissingFolderIsAnError) {
  TempDir dir;
  auto n = makeNotifier();
  auto added = n->addFolder(dir.file("nope"));
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().text.find("no such file or directory"), std::string::npos) << added.error().text;
}

TEST(NotifierFolder, QueueOverflowIsReportedAsSuch) {
  long limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > 50000) GTEST_SKIP() << "max_queued_events is " << limit;

  TempDir dir;
  auto n = makeNotifier();
  ASSERT_TRUE(n->addFolder(dir.path()));
  // Every file gives a creation and a close-after-write event; nobody reads.
  for (long i = 0; i < limit / 2 + 100; ++i) {
    int fd = ::open(dir.file("f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto items = readUntil(*n, [](const NotifyItem& item) { return std::holds_alternative<NotifyError>(item); });
  ASSERT_FALSE(items.empty());
  const auto* err = std::get_if<NotifyError>(&items.back());
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->overflow);
  EXPECT_NE(err->error.text.find("event queue overflowed"), std::string::npos);
}

TEST(NotifierFolder, StopEndsAWaitThatHasNothingToReport) {
  TempDir dir;
  auto n = makeNotifier();
  ASSERT_TRUE(n->addFolder(dir.path()));
  std::stop_source stop;
  std::optional<std::vector<NotifyItem>> result{std::vector<NotifyItem>{}};
  std::thread waiter([&] { result = n->next(stop.get_token()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(result.has_value());
  // A stop of an earlier wait does not end a later one with a fresh token.
  std::string later = dir.writeFile("later.inp", "x");
  EXPECT_TRUE(sees(*n, eventFor(later, kNotifyCreate)));
}

// Saves of config.ini: in place, by renaming a new file over it, by moving the
// old one away first, and by deleting it and writing it again later. Each
// save is reported as a write, and the next in-place save still is.
TEST(NotifierFile, FollowsThePathAcrossEditorSaves) {
  TempDir dir;
  const std::string cfg = dir.writeFile("config.ini", "a=1\n");
  auto n = makeNotifier();
  ASSERT_TRUE(n->addFile(cfg));
  auto written = eventFor(cfg, kNotifyWrite);

  struct Save {
    const char* how;
    std::function<void()> save;
  };
  const std::vector<Save> saves = {
      {"in place", [&] { dir.writeFile("config.ini", "a=2\n"); }},
      {"rename over",
       [&] { ASSERT_EQ(::rename(dir.writeFile("config.ini.tmp", "a=3\n").c_str(), cfg.c_str()), 0); }},
      {"move away, write new",
       [&] {
         ASSERT_EQ(::rename(cfg.c_str(), dir.file("config.ini~").c_str()), 0);
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         dir.writeFile("config.ini", "a=4\n");
       }},
      {"delete, write later",
       [&] {
         ASSERT_EQ(::unlink(cfg.c_str()), 0);
         std::this_thread::sleep_for(std::chrono::milliseconds(600));
         dir.writeFile("config.ini", "a=5\n");
       }},
  };
  for (const Save& s : saves) {
    SCOPED_TRACE(s.how);
    s.save();
    ASSERT_TRUE(sees(*n, written));
    // Drain what the save left behind, then prove the watch is on the new file.
    readUntil(*n, [](const NotifyItem&) { return false; }, std::chrono::milliseconds(300));
    dir.writeFile("config.ini", "a=6\n");
    ASSERT_TRUE(sees(*n, written));
    readUntil(*n, [](const NotifyItem&) { return false; }, std::chrono::milliseconds(300));
  }
}

TEST(NotifierFile, AttributeChangeIsNotAWrite) {
  TempDir dir;
  const std::string cfg = dir.writeFile("config.ini", "a=1\n");
  auto n = makeNotifier();
  ASSERT_TRUE(n->addFile(cfg));
  ASSERT_EQ(::chmod(cfg.c_str(), 0600), 0);
  auto items = readUntil(*n, eventFor(cfg, kNotifyWrite), std::chrono::milliseconds(500));
  EXPECT_TRUE(anyMatch(items, eventFor(cfg, kNotifyAttrib)));
  EXPECT_FALSE(anyMatch(items, eventFor(cfg, kNotifyWrite)));
}

}  // namespace
}  // namespace tesmora
