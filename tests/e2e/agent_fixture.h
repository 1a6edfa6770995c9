// A fixture for end-to-end tests of the running agent: the real program in a
// scratch folder, configured for the fake device on 127.0.0.1 (telemetry off),
// and helpers that drop files into its inbox and wait for its last word on them.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/timefmt.h"
#include "e2e/e2e_config.h"
#include "support/agent_process.h"
#include "support/fake_device.h"
#include "support/temp_dir.h"

namespace tesmora::testing {

inline std::string today() { return dayFolderName(systemNow()); }

class AgentFixture : public ::testing::Test {
 protected:
  void startAgent(const std::string& extraApi = "", const std::string& extraSections = "") {
    dir.writeFile("config.ini", testConfig(dir.path(), device.invoicesUrl(), extraApi, extraSections));
    agent = std::make_unique<AgentProcess>(TESMORA_BIN, dir.path());
    agent->start();
    ASSERT_TRUE(agent->waitForOutput("Agent is running")) << agent->output();
  }

  // Writes a file into the inbox the way an ERP does: write, then close.
  void drop(const std::string& name, const std::string& content) { dir.writeFile("Inbox/" + name, content); }

  std::string archived(const std::string& name) const { return dir.file("Archive/" + today() + "/" + name); }
  std::string failed(const std::string& name) const { return dir.file("Error/" + today() + "/" + name); }

  // The agent's last word on a file comes after every file of it is written.
  bool waitArchived(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return agent->waitForOutput("archived: " + name + "\n", limit) &&
           std::filesystem::exists(archived(name) + ".response.json");
  }
  bool waitFailed(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return agent->waitForOutput("Moved to error: " + name + " - ", limit) &&
           std::filesystem::exists(failed(name) + ".error.txt");
  }

  void TearDown() override {
    if (agent && agent->running()) {
      agent->signal(SIGTERM);
      agent->wait();
    }
  }

  TempDir dir;
  FakeDevice device;
  std::unique_ptr<AgentProcess> agent;
};

}  // namespace tesmora::testing
