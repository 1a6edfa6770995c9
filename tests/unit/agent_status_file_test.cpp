// status.json as the StatusFile writes it: what is written at once, what the
// counts and the last error carry, and that a disowned file is never touched.
// Only the writes that happen at once are checked here (the once-a-second
// rule for counts depends on time: the end-to-end tests see it).
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/status_file.h"
#include "common/files.h"
#include "support/local_time.h"
#include "support/temp_dir.h"

namespace tesmora {
namespace {

using testing::TempDir;

nlohmann::json readStatus(const TempDir& dir) { return nlohmann::json::parse(dir.readFile("status.json")); }

TEST(StatusFile, AChangeOfStateIsWrittenAtOnceWithTheCountsSoFar) {
  TempDir dir;
  const TimePoint at = systemNow();
  StatusFile status(dir.file("status.json"), Status{}, [&] { return at; });
  status.fileProcessed("a.inp");
  status.fileFailed("API error: bad request");
  status.fileFailed("POS terminal not ready: busy");
  status.setState("running", "");

  nlohmann::json doc = readStatus(dir);
  EXPECT_EQ(doc["status"], "running");
  EXPECT_EQ(doc["files_processed"], 1);
  EXPECT_EQ(doc["files_error"], 2);
  EXPECT_EQ(doc["last_processed"], "a.inp");
  EXPECT_EQ(doc["last_processed_time"], rfc3339Local(at));
  EXPECT_EQ(doc["last_error"], "POS terminal not ready: busy");

  status.setState("stopping", "b.inp");
  doc = readStatus(dir);
  EXPECT_EQ(doc["status"], "stopping");
  EXPECT_EQ(doc["last_processed"], "b.inp");
  EXPECT_EQ(status.snapshot().StatusWord, "stopping");
}

TEST(StatusFile, AChangeOfTheDevicesStateIsWrittenAtOnceAndTheCountsWithIt) {
  struct Case {
    const char* what;
    SchedulerState state;
    const char* word;
  };
  const Case cases[] = {
      {"the first answer", {DeviceState::Ready, systemNow(), "", 2, 0}, "ready"},
      {"away", {DeviceState::Unreachable, systemNow(), "connection refused", 3, 0}, "unreachable"},
      {"not ready", {DeviceState::NotReady, systemNow(), "paper out", 5, 1}, "not_ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    StatusFile status(dir.file("status.json"), Status{}, systemNow);
    status.setState("running", "");  // a write just now: counts alone would wait a second
    EXPECT_EQ(readStatus(dir)["device"]["state"], "unknown");  // not contacted yet
    status.schedulerState(c.state);
    nlohmann::json doc = readStatus(dir);
    EXPECT_EQ(doc["device"]["state"], c.word);
    EXPECT_EQ(doc["device"].value("last_error", ""), c.state.deviceError);  // left out while empty
    EXPECT_EQ(doc["files_waiting"], c.state.waiting);
    EXPECT_EQ(doc["currently_processing"], c.state.running);
  }
}

TEST(StatusFile, WhetherTheInboxHasFileNotificationsIsWrittenAtOnce) {
  TempDir dir;
  StatusFile status(dir.file("status.json"), Status{}, systemNow);
  status.setState("starting", "");
  EXPECT_FALSE(readStatus(dir).contains("file_notifications"));  // not tried yet
  status.setState("running", "");  // a write just now
  status.fileNotifications("inotify_init: too many open files");
  EXPECT_EQ(readStatus(dir)["file_notifications"], "unavailable (inotify_init: too many open files)");
  status.fileNotifications("");
  EXPECT_EQ(readStatus(dir)["file_notifications"], "available");
}

TEST(StatusFile, ADisownedFileIsNeverWritten) {
  TempDir dir;
  StatusFile status(dir.file("status.json"), Status{}, systemNow);
  status.disown();
  status.startRefresh();
  status.setState("starting", "");
  status.schedulerState({DeviceState::Unreachable, systemNow(), "refused", 1, 0});
  status.fileProcessed("a.inp");
  status.fileFailed("x");
  status.deviceWarnings({"W1"});
  status.stop();
  EXPECT_FALSE(pathExists(dir.file("status.json")));
  // The record itself goes on: the console still reports it.
  EXPECT_EQ(status.snapshot().FilesProcessed, 1);
  EXPECT_EQ(status.snapshot().StatusWord, "starting");
}

TEST(StatusFile, EachWriteCarriesItsTimeThePidAndTodaysCountsFromTheDayFolders) {
  TempDir dir;
  TimePoint at = testing::localTime(2026, 3, 7, 12, 0);  // noon: five seconds later is the same day
  const std::string day = dayFolderName(at);
  dir.writeFile("Archive/" + day + "/A.inp", "x");
  dir.writeFile("Archive/" + day + "/A.inp.response.json", "{}");
  dir.writeFile("Error/" + day + "/E.inp", "x");
  dir.writeFile("Error/" + day + "/E.inp.error.txt", "Timestamp: x\nFile: E.inp\nSent: no\nReason: y\n");
  StatusFile status(dir.file("status.json"), Status{}, [&] { return at; });
  status.dayFolders(dir.file("Archive"), dir.file("Error"));
  status.setState("running", "");
  nlohmann::json doc = readStatus(dir);
  EXPECT_EQ(doc["updated_at"], rfc3339Local(at));
  EXPECT_EQ(doc["pid"], ::getpid());
  EXPECT_EQ(doc["today"], (nlohmann::json{{"date", day}, {"fiscalised", 1}, {"failed", 1}}));

  // A file moved back to the inbox by hand and another archived: the next write counts them.
  std::filesystem::remove(dir.file("Error/" + day + "/E.inp"));
  dir.writeFile("Archive/" + day + "/B.inp", "x");
  at += std::chrono::seconds(5);
  status.setState("running", "");
  doc = readStatus(dir);
  EXPECT_EQ(doc["updated_at"], rfc3339Local(at));
  EXPECT_EQ(doc["today"], (nlohmann::json{{"date", day}, {"fiscalised", 2}, {"failed", 0}}));
}

}  // namespace
}  // namespace tesmora
