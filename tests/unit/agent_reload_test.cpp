// Reload of config.ini while the agent runs, against real files and inotify.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/config_watcher.h"
#include "common/files.h"
#include "support/temp_dir.h"

namespace tesmora {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Runs a real ConfigWatcher on its own thread over a config.ini in a temp folder and checks what
// reaches the Agent. A save wakes the watcher, which loads the file and passes the record to the
// agent through the callback; the tests then poll the agent's current record or its log. The
// fixture starts at RetryAttempts 3, so each test that saves uses other numbers to tell its own
// load apart.
class Reload : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.writeFile("config.ini", configText(3));
    auto cfg = loadConfig(configPath());
    ASSERT_TRUE(cfg) << cfg.error().text;
    agent.setConfig(std::make_shared<const Config>(*cfg));
    agent.setupLogging();
    // Wired as the agent wires it: each loaded record goes to the agent.
    configWatcher = std::make_unique<ConfigWatcher>(configPath(), agent.logger(),
                                                    [this](ConfigPtr c) { agent.installReloaded(std::move(c)); });
    watcher = std::jthread([this](std::stop_token stop) { configWatcher->watch(stop); });
    std::this_thread::sleep_for(200ms);  // let the watch be in place before the first save
  }
  void TearDown() override {
    watcher.request_stop();
    watcher.join();  // a watcher that ignored the stop would hang here
  }

  std::string configPath() const { return dir.file("config.ini"); }
  // An empty token makes a file that fails to load for a missing required field.
  std::string configText(int attempts, const std::string& token = "tok") const {
    return fmt::format(
        "[Paths]\nWatchDir = {}\n[API]\nBearerToken = {}\nRetryAttempts = {}\n"
        "[Logging]\nFilePath = {}\nConsole = no\n",
        dir.file("inbox"), token, attempts, dir.file("agent.log"));
  }
  // A log that cannot be read counts as empty, so a poll simply goes on.
  std::string log() const { return readFile(dir.file("agent.log")).value_or(""); }
  static int countIn(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // Polls for up to 5 s.
  static bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 100; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(50ms);
    }
    // One last look, for a change that came during the final 50 ms sleep.
    return cond();
  }
  bool attemptsBecome(int n) {
    // Fetches the record anew each round: a reload installs another object, and a kept pointer
    // would go on showing the old number.
    return eventually([&] { return agent.config()->RetryAttempts == n; });
  }

  TempDir dir;
  // Needs dir constructed before it, for the path.
  Agent agent{dir.file("config.ini"), Status{}};
  std::unique_ptr<ConfigWatcher> configWatcher;
  // Declared last, so it is destroyed, and joined, before the configWatcher and agent its thread
  // uses.
  std::jthread watcher;
};

TEST_F(Reload, AWriteInstallsTheNewRecordAndABrokenFileKeepsIt) {
  dir.writeFile("config.ini", configText(5));
  ASSERT_TRUE(attemptsBecome(5));
  EXPECT_TRUE(eventually([&] { return log().find("Configuration reloaded successfully") != std::string::npos; }));
  Status s = agent.statusSnapshot();
  EXPECT_FALSE(isZeroTime(s.ConfigLoaded));
  EXPECT_EQ(s.StatusWord, "running");
  EXPECT_TRUE(pathExists(dir.file("status.json")));

  // Both values differ from the running record, so even a partial install would show below as 9 or
  // an empty token.
  dir.writeFile("config.ini", configText(9, ""));
  EXPECT_TRUE(eventually([&] {
    return log().find("Failed to reload configuration: missing required configuration fields") != std::string::npos;
  })) << log();
  EXPECT_EQ(agent.config()->RetryAttempts, 5);
  EXPECT_EQ(agent.config()->BearerToken, "tok");
}

TEST_F(Reload, ASaveByRenameReloadsAndLaterSavesStillDo) {
  // The rename puts a new inode under the name; a watch tied to the old inode would miss the write
  // of 7 below.
  ASSERT_EQ(::rename(dir.writeFile("config.ini.new", configText(6)).c_str(), configPath().c_str()), 0);
  ASSERT_TRUE(attemptsBecome(6));
  dir.writeFile("config.ini", configText(7));
  EXPECT_TRUE(attemptsBecome(7));
}

TEST_F(Reload, AWriterThatKeepsTheFileOpenTakesEffectTwoSecondsAfterItsLastWrite) {
  std::FILE* f = std::fopen(configPath().c_str(), "w");
  ASSERT_NE(f, nullptr);
  const std::string text = configText(8);
  std::fwrite(text.data(), 1, text.size(), f);
  // Without the flush the text could sit in the stdio buffer until fclose.
  std::fflush(f);
  const auto written = std::chrono::steady_clock::now();
  ASSERT_TRUE(attemptsBecome(8)) << log();
  EXPECT_GE(std::chrono::steady_clock::now() - written, 1500ms);  // not at the first write
  std::fclose(f);  // nothing written since the load: no second one
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(countIn(log(), "Configuration file changed"), 1) << log();
}

TEST_F(Reload, AnAttributeChangeDoesNotReload) {
  ConfigPtr before = agent.config();
  ASSERT_EQ(::chmod(configPath().c_str(), 0600), 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(log().find("Configuration file changed"), std::string::npos) << log();
  // The file's content is unchanged, so equal values would prove nothing; the same pointer shows
  // no new record was installed.
  EXPECT_EQ(agent.config(), before);
}

}  // namespace
}  // namespace tesmora
