// The real program: version words, the default configuration, the foreground
// service, status.json and the service-control words.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/timefmt.h"
#include "e2e/e2e_config.h"
#include "support/agent_process.h"
#include "support/fake_device.h"
#include "support/temp_dir.h"

using namespace tesmora::testing;

namespace {

// Runs the built agent as a child process in a temporary folder and checks what can be seen from
// outside: exit codes, printed text, files and their permissions. Each test puts a config.ini in
// the folder or leaves it out, starts the program with a control word or none, and compares the
// results. run() gives the exit code in one step, while start() followed by wait() serves the
// tests that need a live process or extra environment variables. The install test replaces
// systemctl with a script, so its runs share one folder and one record of calls.
mode_t fileMode(const std::string& path) {
  struct stat st{};
  // EXPECT rather than ASSERT: ASSERT returns without a value, which a function returning mode_t
  // cannot do.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600.
  return st.st_mode & 0777;
}

}  // namespace

TEST(Foundation, VersionWordsNeedNoConfiguration) {
  for (const char* word : {"-v", "version", "--version"}) {
    // A fresh folder for each word, so a config.ini written by one run cannot be blamed on the
    // next.
    TempDir dir;
    AgentProcess p(TESMORA_BIN, dir.path());
    EXPECT_EQ(p.run({word}), 0) << word;
    // The whole output is compared, so a stray log line or warning fails too.
    EXPECT_EQ(p.output(), "1.0.18\n") << word;
    EXPECT_FALSE(std::filesystem::exists(dir.file("config.ini"))) << word;
  }
}

TEST(Foundation, MissingConfigurationIsWrittenAndTheProcessEnds) {
  // A console word, a plain start from a pipe, a plain start from a file: the
  // default file is written (owner-only: it holds the token) and nobody waits.
  struct Case {
    std::vector<std::string> args;
    std::string stdinPath;
  } cases[] = {{{"test"}, "/dev/null"}, {{}, ""}, {{}, "/etc/hostname"}, {{"VERSION"}, "/dev/null"}};
  for (auto& c : cases) {
    TempDir dir;
    AgentProcess p(TESMORA_BIN, dir.path());
    // /etc/hostname is only a marker here: it is swapped for a regular file in the test folder, so
    // the case does not depend on the host having it.
    std::string stdinPath = c.stdinPath == "/etc/hostname" ? dir.writeFile("in.txt", "x\n") : c.stdinPath;
    // /dev/null is a character device: the pause for Enter reads it and ends at once.
    // Not configured yet: EX_CONFIG.
    EXPECT_EQ(p.run(c.args, stdinPath, std::chrono::seconds(10)), 78);
    EXPECT_NE(p.output().find("Created default config.ini - please configure and restart"), std::string::npos)
        << p.output();
    // ASSERT, because the checks below read the file.
    ASSERT_TRUE(std::filesystem::exists(dir.file("config.ini")));
    EXPECT_EQ(fileMode(dir.file("config.ini")), 0600u);
    EXPECT_NE(dir.readFile("config.ini").find("Endpoint=http://192.168.1.101:3566/api/invoices"), std::string::npos);
  }
}

TEST(Foundation, ForegroundServiceRunsWritesStatusAndStopsOnSignal) {
  TempDir dir;
  FakeDevice device;
  // The device comes first because its URL goes into the configuration. Locals are destroyed in
  // reverse order, so the process object goes before the device and the folder it uses.
  dir.writeFile("config.ini", testConfig(dir.path(), device.invoicesUrl()));
  AgentProcess p(TESMORA_BIN, dir.path());
  p.start();
  // The folders, the log and status.json are read right after this line appears, so the agent must
  // have made them before printing it.
  ASSERT_TRUE(p.waitForOutput("Agent is running")) << p.output();
  EXPECT_NE(p.output().find("[Kelto-Agent] "), std::string::npos);
  EXPECT_NE(p.output().find("Tesmora v1.0.18 starting..."), std::string::npos);
  for (const char* sub : {"Inbox", "Archive", "Error", "Processing", "Logs"}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir.file(sub))) << sub;
  }
  // No Logs folder before this first start: it was made before the log was
  // opened, so the log has the whole run.
  EXPECT_NE(dir.readFile("Logs/agent.log").find("Tesmora v1.0.18 starting..."), std::string::npos);

  // ordered_json keeps the keys as written; plain json would sort them and hide a change of order.
  auto status = nlohmann::ordered_json::parse(dir.readFile("status.json"));
  std::vector<std::string> keys;
  for (auto& [k, v] : status.items()) keys.push_back(k);
  // The list is exact: an added, missing or moved key fails.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "status", "start_time", "last_processed",
                                            "last_processed_time", "files_processed", "files_error",
                                            "currently_processing", "config_loaded", "device", "files_waiting",
                                            "updated_at", "pid", "started_at", "today", "file_notifications"}));
  // Nothing sent yet: the device has not been asked.
  EXPECT_EQ(status["device"]["state"], "unknown");
  EXPECT_EQ(status["file_notifications"], "available");
  EXPECT_EQ(status["pid"], p.pid());
  EXPECT_EQ(status["started_at"], status["start_time"]);
  EXPECT_NE(status["updated_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(status["today"], nlohmann::ordered_json::parse(R"({"date": ")" + tesmora::dayFolderName(tesmora::systemNow()) + R"(", "fiscalised": 0, "failed": 0})"));
  EXPECT_FALSE(status["device"].contains("last_error"));
  EXPECT_EQ(status["files_waiting"], 0);
  EXPECT_EQ(status["status"], "running");
  // No file has been processed, so this still holds the year 1 value that updated_at and
  // config_loaded must have left behind.
  EXPECT_EQ(status["last_processed_time"], "0001-01-01T00:00:00Z");
  EXPECT_NE(status["config_loaded"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(fileMode(dir.file("status.json")), 0644u);
  std::string raw = dir.readFile("status.json");
  // Checked on the raw bytes because parsing discards layout: two-space indentation, and no
  // newline after the closing brace.
  EXPECT_EQ(raw.substr(0, 4), "{\n  ");
  EXPECT_NE(raw.back(), '\n');

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(p.output().find("Service stopping..."), std::string::npos);
  EXPECT_NE(p.output().find("All processing completed"), std::string::npos);
  // Read after wait() has returned, so the agent's last write is in place.
  EXPECT_EQ(nlohmann::json::parse(dir.readFile("status.json"))["status"], "stopped");
}

TEST(Foundation, ControlWordFailures) {
  TempDir dir;
  // The file must exist, or the program would end with 78 before it looks at the control word. No
  // invoice is sent, so nothing has to answer at this URL.
  dir.writeFile("config.ini", testConfig(dir.path(), "http://127.0.0.1:9/api/invoices"));
  AgentProcess p(TESMORA_BIN, dir.path());
  // Words are case-sensitive: "version" prints the version and exits 0, "VERSION" is taken as an
  // unknown control action.
  EXPECT_EQ(p.run({"VERSION"}), 1);
  EXPECT_NE(p.output().find("Failed to VERSION Tesmora - Automatic Fiscal Invoice Processing: Unknown action VERSION"),
            std::string::npos)
      << p.output();
}

TEST(Foundation, InstallWritesAUnitAndEnablesIt) {
  TempDir dir;
  dir.writeFile("config.ini", testConfig(dir.path(), "http://127.0.0.1:9/api/invoices"));
  // A fake systemctl that records its arguments.
  std::string bin = dir.file("fakebin");
  // The script appends one line per call, so the log keeps the order and number of calls across
  // several runs.
  dir.writeFile("fakebin/systemctl", "#!/bin/sh\necho \"$@\" >> \"" + dir.file("systemctl.log") + "\"\n");
  ::chmod((bin + "/systemctl").c_str(), 0755);
  std::string units = dir.file("units");
  std::filesystem::create_directories(units);

  AgentProcess p(TESMORA_BIN, dir.path());
  // The fake folder leads PATH, so its systemctl is found before a real one, and TESMORA_UNIT_DIR
  // keeps the unit file inside the test folder.
  p.start({"install"}, "/dev/null",
          {"PATH=" + bin + ":/usr/bin:/bin", "TESMORA_UNIT_DIR=" + units});
  EXPECT_EQ(p.wait(), 0) << p.output();
  std::string unit = dir.readFile("units/tesmora.service");
  EXPECT_NE(unit.find("ExecStart=\"" + p.exe() + "\""), std::string::npos) << unit;
  EXPECT_NE(unit.find("Restart=on-failure"), std::string::npos);
  // The reload comes before the enable, and install does not start the service.
  EXPECT_EQ(dir.readFile("systemctl.log"), "daemon-reload\nenable tesmora.service\n");
  // The unit is also checked by systemd's own tool where the machine has it.
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") == 0) {
    std::string cmd = "systemd-analyze verify '" + units + "/tesmora.service' >" + dir.file("verify.txt") + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << dir.readFile("verify.txt");
  }

  // Installing again with the same unit in place succeeds; a different unit
  // there is refused with the control failure text, exit 1.
  AgentProcess again(TESMORA_BIN, dir.path());
  again.start({"install"}, "/dev/null", {"PATH=" + bin + ":/usr/bin:/bin", "TESMORA_UNIT_DIR=" + units});
  EXPECT_EQ(again.wait(), 0) << again.output();
  // The log is never cleared, so the second install adds the same two calls to the first two.
  EXPECT_EQ(dir.readFile("systemctl.log"), "daemon-reload\nenable tesmora.service\ndaemon-reload\nenable tesmora.service\n");
  // One extra line is enough to make the installed unit differ from the one the agent would write.
  dir.writeFile("units/tesmora.service", unit + "Environment=OTHER=1\n");
  AgentProcess other(TESMORA_BIN, dir.path());
  other.start({"install"}, "/dev/null", {"PATH=" + bin + ":/usr/bin:/bin", "TESMORA_UNIT_DIR=" + units});
  EXPECT_EQ(other.wait(), 1);
  EXPECT_NE(other.output().find("Failed to install Tesmora - Automatic Fiscal Invoice Processing: Init already exists"),
            std::string::npos)
      << other.output();

  // A failing systemctl surfaces its output in the failure text.
  dir.writeFile("fakebin/systemctl", "#!/bin/sh\necho 'Unit tesmora.service not loaded.' >&2\nexit 5\n");
  AgentProcess stop(TESMORA_BIN, dir.path());
  stop.start({"stop"}, "/dev/null", {"PATH=" + bin + ":/usr/bin:/bin", "TESMORA_UNIT_DIR=" + units});
  // The script exits with 5, but the agent reports its own 1, as for the refused install.
  EXPECT_EQ(stop.wait(), 1);
  EXPECT_NE(stop.output().find("Failed to stop Tesmora - Automatic Fiscal Invoice Processing: "), std::string::npos);
  EXPECT_NE(stop.output().find("Unit tesmora.service not loaded."), std::string::npos) << stop.output();
}

TEST(Foundation, ControlWordWithoutServiceSystem) {
  // This folder exists when systemd is the running init; the failure expected below needs a
  // machine without it.
  if (std::filesystem::is_directory("/run/systemd/system")) GTEST_SKIP() << "systemd runs on this machine";
  TempDir dir;
  dir.writeFile("config.ini", testConfig(dir.path(), "http://127.0.0.1:9/api/invoices"));
  AgentProcess p(TESMORA_BIN, dir.path());
  EXPECT_EQ(p.run({"start"}), 1);
  EXPECT_NE(p.output().find("Failed to start Tesmora - Automatic Fiscal Invoice Processing: No service system detected"),
            std::string::npos)
      << p.output();
}
