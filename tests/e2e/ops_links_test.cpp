// Files the commands write, each pre-created as a symbolic link to a file
// outside the folder (or to a place outside that does not exist yet): after
// the command the outside file is untouched and the name holds a regular file
// with the expected content and mode. (The helper files: ops_update_test; the
// unit file, whose name install never replaces: ops_service_test.)
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/files.h"
#include "e2e/e2e_config.h"
#include "e2e/ops_process.h"
#include "support/agent_process.h"
#include "support/fake_device.h"
#include "support/temp_dir.h"

using namespace tesmora::testing;

namespace {

struct LinkCase {
  const char* name;      // the file, relative to the program's folder
  bool dangling;         // a link to a place that does not exist (it must not be created)
  bool needsConfig;      // a config.ini pointing at the fake device is written first
  std::vector<std::string> args;
  std::string input;     // standard input
  mode_t mode;
  const char* content;   // a text the new file holds
};

TEST(NoWriteThroughALink, EveryFileTheCommandsWrite) {
  ::umask(022);
  FakeDevice device;
  const LinkCase cases[] = {
      {"config.ini", true, false, {"test"}, "", 0600, "BearerToken=your_bearer_token_here"},
      {"config.ini", false, false, {"setup"}, "", 0600, "BearerToken        = typed-token"},
      {"pos_status.json", false, true, {"status"}, "", 0644, "{\n"},
      {"pos_settings.json", false, true, {"settings"}, "", 0644, "{"},
      {"test_response.json", false, true, {"test"}, "", 0644, "\"invoiceNumber\""},
      {"status.json", false, true, {}, "", 0644, "\"version\": \"1.0.18\""},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.args.empty() ? "" : " " + c.args[0]));
    TempDir outside;
    TempDir dir;
    const std::string victim = outside.writeFile("victim", "precious");
    ::chmod(victim.c_str(), 0640);
    if (c.needsConfig) dir.writeFile("config.ini", testConfig(dir.path(), device.invoicesUrl(), "RetryAttempts=0\n"));
    const std::string name = dir.file(c.name);
    const std::string target = c.dangling ? outside.file("created") : victim;
    ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0);

    const std::string input = c.args == std::vector<std::string>{"setup"}
                                  ? "d\n\ntyped-token\n127.0.0.1:" + std::to_string(device.port()) + "/x\n\n\n"
                                  : "";
    ProcessResult r;
    AgentProcess p(TESMORA_BIN, dir.path());
    if (c.args.empty()) {
      p.start({}, "/dev/null");
      ASSERT_TRUE(p.waitForOutput("Agent is running")) << p.output();
      p.signal(SIGTERM);
      EXPECT_EQ(p.wait(), 0);
    } else {
      r = runProcess({p.exe(), c.args[0]}, {}, input, std::chrono::seconds(40));
      // A console word that had to write the default config.ini ends not configured (EX_CONFIG).
      const bool notConfigured = !c.needsConfig && c.args[0] != "setup";
      EXPECT_EQ(r.exitCode, notConfigured ? 78 : 0) << r.out << r.err;
    }

    struct stat st{};
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "still a link";
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_NE(tesmora::readFile(name).value_or("").find(c.content), std::string::npos) << tesmora::readFile(name).value_or("");
    EXPECT_EQ(outside.readFile("victim"), "precious");
    struct stat vst{};
    ASSERT_EQ(::stat(victim.c_str(), &vst), 0);
    EXPECT_EQ(vst.st_mode & 07777, 0640u);
    EXPECT_FALSE(std::filesystem::exists(outside.file("created")));
  }
}

}  // namespace
