// The fixture of the end-to-end pipeline tests: a scratch folder with the
// inbox, processing, archive and error folders, the fake device on 127.0.0.1,
// and the real program started on them.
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

// The worked example: wholesale buyer, one item with a discount, paid by card.
inline const std::string kInvoice =
    "K;______;7;x;4401234567890\n"
    "S;{ljivovica 0.7l__;10.00;3;x;x;2;x;3871234;10\n"
    "T;1;31.59\n";

// kInvoice with a line that makes its content (and so its key) its own.
inline std::string invoiceNumbered(int n) { return kInvoice + "V;BR. RN U PROGRAMU: " + std::to_string(n) + "\n"; }

inline std::string today() { return dayFolderName(systemNow()); }

class AgentFixture : public ::testing::Test {
 protected:
  // Writes config.ini and starts the program; waits for "Agent is running".
  void startAgent(const std::string& extraApi = "", const std::string& extraSections = "",
                  const std::string& service = "PollInterval=60\n") {
    writeConfig(extraApi, extraSections, service);
    startAgentAgain();
  }
  void writeConfig(const std::string& extraApi = "", const std::string& extraSections = "",
                   const std::string& service = "PollInterval=60\n") {
    dir.writeFile("config.ini", testConfig(dir.path(), device.invoicesUrl(), extraApi, extraSections, service));
  }
  // Starts the program on the config.ini already written.
  void startAgentAgain() {
    agent = std::make_unique<AgentProcess>(TESMORA_BIN, dir.path());
    agent->start();
    ASSERT_TRUE(agent->waitForOutput("Agent is running")) << agent->output();
  }
  // Stops the program with SIGTERM and waits for its end.
  int stopAgent() {
    agent->signal(SIGTERM);
    return agent->wait();
  }

  // Writes a file into the inbox the way an ERP does: write, then close.
  void drop(const std::string& name, const std::string& content = kInvoice) {
    dir.writeFile("Inbox/" + name, content);
  }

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

  std::vector<std::string> filesIn(const std::string& folder) const { return listFilesRecursive(dir.file(folder)); }
  // The files of the processing folder but its lock file.
  std::vector<std::string> leftInProcessing(const std::string& folder = "Processing") const {
    std::vector<std::string> files = filesIn(folder);
    std::erase(files, ".tesmora.lock");
    return files;
  }

  void TearDown() override {
    if (agent && agent->running()) stopAgent();
  }

  TempDir dir;
  FakeDevice device;
  std::unique_ptr<AgentProcess> agent;
};

}  // namespace tesmora::testing
