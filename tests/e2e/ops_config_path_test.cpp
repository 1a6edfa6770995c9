// The real program with its config.ini in a folder of its own (--config PATH
// or TESMORA_CONFIG): that file is read, status.json and the saved answers go
// beside it, relative folders in it start there, and nothing is written
// beside the executable.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/agent_fixture.h"
#include "e2e/e2e_config.h"
#include "support/agent_process.h"
#include "support/fake_device.h"
#include "support/temp_dir.h"

using namespace tesmora::testing;

namespace {

// The executable in bin/, config.ini in etc/: the layout of a packaged
// program.
struct Layout {
  TempDir root;
  std::string bin = root.file("bin");
  std::string etc = root.file("etc");
  std::string config = root.file("etc/config.ini");
  Layout() {
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(etc);
  }
  // Every folder given relative to the config's folder.
  void writeConfig(const std::string& endpoint) { root.writeFile("etc/config.ini", testConfig("state", endpoint)); }
  bool besideExecutable(const std::string& name) const { return std::filesystem::exists(bin + "/" + name); }
};

}  // namespace

TEST(ConfigPath, TheAgentRunsOnTheGivenFileWithItsFoldersBesideIt) {
  FakeDevice device;
  Layout l;
  l.writeConfig(device.invoicesUrl());
  AgentProcess p(TESMORA_BIN, l.bin);
  p.start({"--config", l.config});
  ASSERT_TRUE(p.waitForOutput("Agent is running")) << p.output();

  l.root.writeFile("etc/state/Inbox/F1.inp", kInvoice);
  ASSERT_TRUE(p.waitForOutput("archived: F1.inp\n", std::chrono::seconds(15))) << p.output();
  EXPECT_TRUE(std::filesystem::exists(l.root.file("etc/state/Archive/" + today() + "/F1.inp.response.json")));
  EXPECT_TRUE(std::filesystem::is_directory(l.root.file("etc/state/Logs")));
  // Counts reach status.json within a second.
  auto processed = [&] { return nlohmann::json::parse(l.root.readFile("etc/status.json"))["files_processed"]; };
  EXPECT_TRUE(eventually([&] { return processed() == 1; })) << l.root.readFile("etc/status.json");

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(nlohmann::json::parse(l.root.readFile("etc/status.json"))["status"], "stopped");
  // The executable's folder holds the executable and nothing the agent wrote.
  for (const char* name : {"config.ini", "status.json", "processing-folders.txt", "state"}) {
    EXPECT_FALSE(l.besideExecutable(name)) << name;
  }
}

// Every form of naming the file, for a console word: the option before the
// word, the option with "=", the environment variable; the option wins over
// the variable. A state folder given by the service manager takes the saved
// answer instead of the config's folder.
TEST(ConfigPath, ConsoleWordsReadTheGivenFile) {
  FakeDevice device;
  struct Case {
    std::vector<std::string> args;  // {config} stands for the path of config.ini
    std::vector<std::string> env;   // {config} as above, {other} a config.ini that does not exist
    std::string saved;              // the file the word saves
    std::string savedIn;            // the folder it is saved in, below the scratch folder
  } cases[] = {
      {{"--config", "{config}", "settings"}, {}, "pos_settings.json", "etc"},
      {{"--config={config}", "status"}, {}, "pos_status.json", "etc"},
      {{"status"}, {"TESMORA_CONFIG={config}"}, "pos_status.json", "etc"},
      {{"--config", "{config}", "settings"}, {"TESMORA_CONFIG={other}"}, "pos_settings.json", "etc"},
      {{"--config", "{config}", "status"}, {"STATE_DIRECTORY={state}:{other}"}, "pos_status.json", "state"},
  };
  for (const Case& c : cases) {
    Layout l;
    SCOPED_TRACE(c.args.back() + " " + (c.env.empty() ? "" : c.env.front()));
    l.writeConfig(device.invoicesUrl());
    std::filesystem::create_directories(l.root.file("state"));
    auto fill = [&](std::string s) {
      for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{config}", l.config},
                                        {"{other}", l.root.file("other/config.ini")},
                                        {"{state}", l.root.file("state")}}) {
        if (auto at = s.find(mark); at != std::string::npos) s.replace(at, mark.size(), value);
      }
      return s;
    };
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(fill(a));
    std::vector<std::string> env;
    for (const auto& e : c.env) env.push_back(fill(e));
    AgentProcess p(TESMORA_BIN, l.bin);
    p.start(args, "/dev/null", env);
    EXPECT_EQ(p.wait(), 0) << p.output();
    EXPECT_TRUE(std::filesystem::exists(l.root.file(c.savedIn + "/" + c.saved))) << p.output();
    for (const char* elsewhere : {"bin", "etc", "state"}) {
      if (c.savedIn != elsewhere) {
        EXPECT_FALSE(std::filesystem::exists(l.root.file(elsewhere) + "/" + c.saved)) << elsewhere;
      }
    }
    EXPECT_FALSE(l.besideExecutable("config.ini"));
    EXPECT_FALSE(std::filesystem::exists(l.root.file("other")));
  }
}

// A relative path names the file from the working directory; a missing file
// is written there with the defaults, as beside the executable.
TEST(ConfigPath, AMissingGivenFileIsWrittenWhereItWasNamed) {
  Layout l;
  AgentProcess p(TESMORA_BIN, l.bin);
  EXPECT_EQ(p.run({"--config", "../etc/config.ini", "test"}), 78) << p.output();  // not configured yet
  EXPECT_NE(p.output().find("Created default config.ini - please configure and restart"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(l.config));
  EXPECT_FALSE(l.besideExecutable("config.ini"));
}

TEST(ConfigPath, HelpNamesTheGivenFileAndTheOptionNeedsAPath) {
  Layout l;
  AgentProcess help(TESMORA_BIN, l.bin);
  EXPECT_EQ(help.run({"--config", l.config, "help"}), 0);
  EXPECT_NE(help.output().find("Usage: tesmora [--config PATH] [word]"), std::string::npos) << help.output();
  EXPECT_TRUE(help.output().ends_with("config.ini is the one --config PATH or TESMORA_CONFIG names:\n  " + l.config +
                                      "\nRelative folders in it start from its folder.\n"))
      << help.output();

  for (const char* bare : {"--config", "--config="}) {
    AgentProcess p(TESMORA_BIN, l.bin);
    EXPECT_EQ(p.run({bare}), 1) << bare;
    EXPECT_NE(p.output().find("--config needs the path of a config.ini"), std::string::npos) << p.output();
    EXPECT_FALSE(l.besideExecutable("config.ini"));
  }
}

// The unit install writes runs the config.ini beside the executable: with
// another one given it refuses, and writes nothing.
TEST(ConfigPath, InstallRefusesAGivenFile) {
  Layout l;
  l.writeConfig("http://127.0.0.1:9/api/invoices");
  std::filesystem::create_directories(l.root.file("units"));
  AgentProcess p(TESMORA_BIN, l.bin);
  p.start({"--config", l.config, "install"}, "/dev/null", {"TESMORA_UNIT_DIR=" + l.root.file("units")});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.output().find("Failed to install Tesmora - Automatic Fiscal Invoice Processing: the unit it writes "
                            "reads the config.ini beside the executable, not " + l.config),
            std::string::npos)
      << p.output();
  EXPECT_TRUE(std::filesystem::is_empty(l.root.file("units")));
}
