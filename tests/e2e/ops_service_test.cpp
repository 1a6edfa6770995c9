// The service words through the real program, with a fake systemctl on PATH
// and a temporary unit folder: the account the unit names, what install
// refuses, uninstall's order, control words without a readable config.ini;
// and the small console points (help, a closed console, the terminal test,
// exit statuses of the diagnostics).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/files.h"
#include "e2e/e2e_config.h"
#include "e2e/ops_process.h"
#include "support/agent_process.h"
#include "support/fake_device.h"
#include "support/temp_dir.h"

using namespace tesmora::testing;

namespace {

constexpr uid_t kNobody = 65534;
constexpr const char* kFailed = "Failed to install Tesmora - Automatic Fiscal Invoice Processing: ";

class ServiceWords : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(units);
    std::filesystem::create_directories(app);
    fakeSystemctl("");
  }

  // Records every call; body runs before the final "exit 0".
  void fakeSystemctl(const std::string& body) {
    const std::string path = t.writeFile("bin/systemctl", "#!/bin/sh\necho \"$*\" >> " + t.file("calls") + "\n" + body +
                                                              "exit 0\n");
    ::chmod(path.c_str(), 0755);
  }

  std::vector<std::string> env() const { return {"PATH=" + t.file("bin") + ":/usr/bin:/bin", "TESMORA_UNIT_DIR=" + units}; }

  int run(AgentProcess& p, const std::string& word) {
    p.start({word}, "/dev/null", env());
    return p.wait();
  }

  std::string calls() const { return tesmora::readFile(t.file("calls")).value_or(""); }
  std::string unit() const { return tesmora::readFile(units + "/tesmora.service").value_or(""); }

  // systemd-analyze verify, when the machine has it.
  void expectVerified() {
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) return;
    const std::string cmd = "systemd-analyze verify '" + units + "/tesmora.service' >" + t.file("verify.txt") + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << t.readFile("verify.txt") << unit();
  }

  TempDir t;
  const std::string units = t.file("units");
  const std::string app = t.file("app");
};

TEST_F(ServiceWords, TheUnitRunsAsTheExecutablesOwnerWithHardening) {
  t.writeFile("app/config.ini", testConfig(app, "http://127.0.0.1:9/api/invoices"));
  AgentProcess p(TESMORA_BIN, app);
  ASSERT_EQ(::chown(p.exe().c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(run(p, "install"), 0) << p.output();
  const std::string text = unit();
  EXPECT_NE(text.find("\nUser=nobody\nGroup=nogroup\n"), std::string::npos) << text;
  for (const char* line : {"NoNewPrivileges=yes", "ProtectKernelTunables=yes", "ProtectControlGroups=yes",
                           "RestrictSUIDSGID=yes", "LockPersonality=yes", "RestartSec=5", "Type=notify",
                           "NotifyAccess=main", "WatchdogSec=30", "RestartPreventExitStatus=78", "LimitCORE=0"}) {
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  }
  // Everything of this agent lives under /tmp: a private /tmp would hide it.
  EXPECT_EQ(text.find("PrivateTmp"), std::string::npos);
  for (const char* readOnly : {"ProtectSystem", "ProtectHome", "ReadOnlyPaths"}) {
    EXPECT_EQ(text.find(readOnly), std::string::npos) << readOnly;
  }
  EXPECT_EQ(calls(), "daemon-reload\nenable tesmora.service\n");
  expectVerified();
}

// Root runs what root owns only when nobody else can change it; a path the
// unit file cannot hold is refused. Nothing is written, systemctl is not asked.
TEST_F(ServiceWords, InstallRefusesWhatItCannotRunSafely) {
  struct Case {
    const char* name;
    const char* folder;  // below t, holding the program
    mode_t folderMode;
    mode_t configMode;
    const char* refusal;
  };
  const Case cases[] = {
      {"folder others can write", "open", 0777, 0600, "can be written by other accounts (mode 0777)"},
      {"config.ini others can write", "cfg", 0755, 0666, "config.ini can be written by other accounts (mode 0666)"},
      {"line break in the path", "line\nbreak", 0755, 0600, "cannot be written into a unit file"},
      {"quote in the path", "quo\"te", 0755, 0600, "cannot be written into a unit file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = t.file(c.folder);
    std::filesystem::create_directories(dir);
    const std::string config = t.writeFile(std::string(c.folder) + "/config.ini", testConfig(dir, "http://127.0.0.1:9/api/invoices"));
    AgentProcess p(TESMORA_BIN, dir);
    ASSERT_EQ(::chmod(dir.c_str(), c.folderMode), 0);
    ASSERT_EQ(::chmod(config.c_str(), c.configMode), 0);
    EXPECT_EQ(run(p, "install"), 1);
    EXPECT_NE(p.output().find(kFailed), std::string::npos) << p.output();
    EXPECT_NE(p.output().find(c.refusal), std::string::npos) << p.output();
    EXPECT_FALSE(std::filesystem::exists(units + "/tesmora.service"));
    EXPECT_EQ(calls(), "");
    ::chmod(dir.c_str(), 0755);
  }
}

// The service runs as the executable's owner: install refuses an owner
// systemd cannot start it as, and a program another account can change.
TEST_F(ServiceWords, InstallRefusesAnOwnerTheServiceCannotSafelyRunAs) {
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    uid_t folderOwner;
    const char* refusal;
  };
  const Case cases[] = {
      {"owner uid without an account", 4242, 0755, 0, "is owned by uid 4242, which has no account on this system"},
      {"program its group can write", kNobody, 0775, 0, "can be written by other accounts (mode 0775)"},
      {"program others can write", kNobody, 0757, 0, "can be written by other accounts (mode 0757)"},
      {"folder of a third account", kNobody, 0755, 4243, "belongs to another account (uid 4243)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.writeFile("app/config.ini", testConfig(app, "http://127.0.0.1:9/api/invoices"));
    AgentProcess p(TESMORA_BIN, app);
    ASSERT_EQ(::chown(p.exe().c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(p.exe().c_str(), c.mode), 0);
    ASSERT_EQ(::chown(app.c_str(), c.folderOwner, 0), 0);
    EXPECT_EQ(run(p, "install"), 1);
    EXPECT_NE(p.output().find(kFailed), std::string::npos) << p.output();
    EXPECT_NE(p.output().find(c.refusal), std::string::npos) << p.output();
    EXPECT_FALSE(std::filesystem::exists(units + "/tesmora.service"));
    EXPECT_EQ(calls(), "");
    ASSERT_EQ(::chown(app.c_str(), 0, 0), 0);
  }
}

// Packaging writes the unit with no systemd running; an install whose
// systemctl step failed, or one already done, can be run again. A different
// unit in place is not replaced.
TEST_F(ServiceWords, InstallCanBeRunAgainAndWithoutARunningSystemd) {
  if (std::filesystem::is_directory("/run/systemd/system")) GTEST_SKIP() << "systemd runs on this machine";
  t.writeFile("app/config.ini", testConfig(app, "http://127.0.0.1:9/api/invoices"));
  fakeSystemctl("echo 'System has not been booted with systemd as init system (PID 1). Can't operate.' >&2\n"
                "exit 1\n");
  AgentProcess p(TESMORA_BIN, app);
  EXPECT_EQ(run(p, "install"), 0) << p.output();
  EXPECT_NE(p.output().find("systemd is not running here, so it is not enabled yet"), std::string::npos)
      << p.output();
  const std::string written = unit();
  EXPECT_NE(written.find("\nType=notify\n"), std::string::npos) << written;
  EXPECT_EQ(run(p, "install"), 0) << p.output();
  EXPECT_EQ(unit(), written);

  fakeSystemctl("");
  std::remove(t.file("calls").c_str());
  EXPECT_EQ(run(p, "install"), 0) << p.output();
  EXPECT_EQ(calls(), "daemon-reload\nenable tesmora.service\n");

  t.writeFile("units/tesmora.service", written + "Environment=OTHER=1\n");
  std::remove(t.file("calls").c_str());
  EXPECT_EQ(run(p, "install"), 1);
  EXPECT_NE(p.output().find(std::string(kFailed) + "Init already exists: "), std::string::npos) << p.output();
  EXPECT_EQ(calls(), "");
}

TEST_F(ServiceWords, UninstallStopsFirstAndRemovesAUnitLeftBehind) {
  t.writeFile("app/config.ini", testConfig(app, "http://127.0.0.1:9/api/invoices"));
  t.writeFile("units/tesmora.service", "[Service]\nExecStart=/bin/true\n");
  AgentProcess p(TESMORA_BIN, app);
  EXPECT_EQ(run(p, "uninstall"), 0) << p.output();
  EXPECT_EQ(calls(), "stop tesmora.service\ndisable tesmora.service\ndaemon-reload\n");
  EXPECT_FALSE(std::filesystem::exists(units + "/tesmora.service"));

  // A unit left by a failed install is not loaded: its stop fails, it is not
  // active, and it goes all the same.
  std::remove(t.file("calls").c_str());
  t.writeFile("units/tesmora.service", "[Service]\nExecStart=/bin/true\n");
  fakeSystemctl("[ \"$1\" = stop ] && { echo 'Unit tesmora.service not loaded.' >&2; exit 5; }\n"
                "[ \"$1\" = is-active ] && exit 3\n");
  AgentProcess left(TESMORA_BIN, app);
  EXPECT_EQ(run(left, "uninstall"), 0) << left.output();
  EXPECT_FALSE(std::filesystem::exists(units + "/tesmora.service"));

  // A service that runs and refuses to stop stays installed: uninstall fails.
  std::remove(t.file("calls").c_str());
  t.writeFile("units/tesmora.service", "[Service]\nExecStart=/bin/true\n");
  fakeSystemctl("[ \"$1\" = stop ] && { echo 'Access denied' >&2; exit 1; }\n");
  AgentProcess refused(TESMORA_BIN, app);
  EXPECT_EQ(run(refused, "uninstall"), 1);
  EXPECT_NE(refused.output().find("Failed to uninstall Tesmora - Automatic Fiscal Invoice Processing: "),
            std::string::npos)
      << refused.output();
  EXPECT_NE(refused.output().find("Access denied"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(units + "/tesmora.service"));
  EXPECT_EQ(calls(), "stop tesmora.service\nis-active --quiet tesmora.service\n");
}

TEST_F(ServiceWords, ControlWordsNeedNoReadableConfigAndShowFailuresOnTheConsole) {
  // A broken config.ini does not keep the operator from stopping the service,
  // and is neither replaced nor reported.
  const std::string broken = "[Paths\nWatchDir=x\n";
  t.writeFile("app/config.ini", broken);
  AgentProcess p(TESMORA_BIN, app);
  EXPECT_EQ(run(p, "stop"), 0) << p.output();
  EXPECT_EQ(calls(), "stop tesmora.service\n");
  EXPECT_EQ(t.readFile("app/config.ini"), broken);
  std::remove(t.file("app/config.ini").c_str());
  EXPECT_EQ(run(p, "restart"), 0) << p.output();
  EXPECT_FALSE(std::filesystem::exists(app + "/config.ini"));

  // Console=no: the failure reaches the log file that exists and the console.
  std::string cfg = testConfig(app, "http://127.0.0.1:9/api/invoices");
  cfg.replace(cfg.find("Console=yes"), 11, "Console=no");
  t.writeFile("app/config.ini", cfg);
  t.writeFile("app/Logs/agent.log", "");
  fakeSystemctl("echo 'Job for tesmora.service failed.' >&2; exit 1\n");
  EXPECT_EQ(run(p, "start"), 1);
  const std::string failure = "Failed to start Tesmora - Automatic Fiscal Invoice Processing: ";
  EXPECT_NE(p.output().find(failure), std::string::npos) << p.output();
  EXPECT_NE(p.output().find("Job for tesmora.service failed."), std::string::npos) << p.output();
  EXPECT_NE(t.readFile("app/Logs/agent.log").find(failure), std::string::npos);
}

// A name already taken at the unit's place — a dangling link included (a
// masked unit is a link too) — is refused; nothing is created through it.
TEST_F(ServiceWords, InstallNeverCreatesThroughALink) {
  t.writeFile("app/config.ini", testConfig(app, "http://127.0.0.1:9/api/invoices"));
  ASSERT_EQ(::symlink(t.file("elsewhere/unit").c_str(), (units + "/tesmora.service").c_str()), 0);
  AgentProcess p(TESMORA_BIN, app);
  EXPECT_EQ(run(p, "install"), 1);
  EXPECT_NE(p.output().find(std::string(kFailed) + "Init already exists: "), std::string::npos) << p.output();
  EXPECT_FALSE(std::filesystem::exists(t.file("elsewhere")));
  EXPECT_EQ(calls(), "");
}

TEST(ConsoleWords, HelpPrintsUsageAndWhereConfigIsRead) {
  for (const char* word : {"help", "-h", "--help"}) {
    SCOPED_TRACE(word);
    TempDir dir;
    AgentProcess p(TESMORA_BIN, dir.path());
    EXPECT_EQ(p.run({word}), 0);
    const std::string out = p.output();
    EXPECT_TRUE(out.starts_with("Tesmora 1.0.18 - automatic fiscal invoice processing\n")) << out;
    for (const char* listed : {"setup, wizard", "test ", "status ", "settings ", "attention ", "install ",
                               "uninstall ", "start, stop, restart", "update ", "version, -v, --version", "summary ",
                               "failed ", "retry "}) {
      EXPECT_NE(out.find(std::string("\n  ") + listed), std::string::npos) << listed;
    }
    // Nobody may take it for a harmless probe: it leaves a receipt behind.
    EXPECT_NE(out.find("\n  test                      submit a test invoice to the device: it issues a real fiscal "
                       "receipt; saves test_response.json\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n\ntest, status, settings and attention end with status 1 when their check fails.\n\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\nsummary ends with 0 when all is well, 1 when something needs attention"), std::string::npos)
        << out;
    EXPECT_TRUE(out.ends_with("config.ini is read from the folder that holds this executable:\n  " +
                              dir.file("config.ini") + "\n"))
        << out;
    EXPECT_FALSE(std::filesystem::exists(dir.file("config.ini")));
  }
}

// A service started without config.ini has /dev/null as input: nobody to
// answer the wizard. It writes the default file and ends, not configured (78).
TEST(ConsoleWords, OnlyATerminalIsInteractive) {
  TempDir dir;
  AgentProcess p(TESMORA_BIN, dir.path());
  EXPECT_EQ(p.run({}, "/dev/null", std::chrono::seconds(10)), 78);
  EXPECT_NE(p.output().find("Created default config.ini - please configure and restart"), std::string::npos)
      << p.output();
  EXPECT_EQ(p.output().find("Početno podešavanje"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir.file("config.ini")));
}

TEST(ConsoleWords, DiagnosticsEndWithStatusOneWhenTheCheckFails) {
  FakeDevice device;
  for (bool deviceUp : {true, false}) {
    TempDir dir;
    const std::string endpoint = deviceUp ? device.invoicesUrl()
                                          : "http://127.0.0.1:" + std::to_string(closedPort()) + "/api/invoices";
    dir.writeFile("config.ini", testConfig(dir.path(), endpoint, "RetryAttempts=0\n"));
    for (const char* word : {"test", "status", "settings", "attention"}) {
      SCOPED_TRACE(std::string(word) + (deviceUp ? " up" : " down"));
      AgentProcess p(TESMORA_BIN, dir.path());
      EXPECT_EQ(p.run({word}), deviceUp ? 0 : 1) << p.output();
    }
  }
}

// A password in the device's address goes to the device but is never shown:
// not on the console, not in any file the program writes.
TEST(ConsoleWords, APasswordInTheDeviceAddressIsNeverShown) {
  FakeDevice device;
  for (bool deviceUp : {true, false}) {
    TempDir dir;
    const std::string port = deviceUp ? std::to_string(device.port()) : std::to_string(closedPort());
    dir.writeFile("config.ini",
                  testConfig(dir.path(), "http://user:secret@127.0.0.1:" + port + "/api/invoices", "RetryAttempts=0\n"));
    for (const char* word : {"test", "status", "settings", "attention"}) {
      SCOPED_TRACE(std::string(word) + (deviceUp ? " up" : " down"));
      AgentProcess p(TESMORA_BIN, dir.path());
      EXPECT_EQ(p.run({word}), deviceUp ? 0 : 1) << p.output();
      EXPECT_EQ(p.output().find("secret"), std::string::npos) << p.output();
      if (std::string(word) == "test") {
        EXPECT_NE(p.output().find("API Endpoint: http://user:***@127.0.0.1:" + port + "/api/invoices\n"),
                  std::string::npos) << p.output();
      }
    }
    for (const std::string& name : listFilesRecursive(dir.path())) {
      if (name == "config.ini") continue;
      const std::string text = tesmora::readFile(dir.file(name)).value_or("");
      EXPECT_EQ(text.find("secret"), std::string::npos) << name << ":\n" << text;
    }
  }
  EXPECT_GT(device.requests().size(), 0u);
}

// tesmora | head -1: the console goes away after the first line; the agent
// goes on, and its log file gets every line.
TEST(ConsoleWords, AClosedConsoleDoesNotEndTheAgent) {
  TempDir dir;
  FakeDevice device;
  dir.writeFile("config.ini", testConfig(dir.path(), device.invoicesUrl()));
  std::filesystem::create_directories(dir.file("Logs"));  // the log is opened before the agent makes folders
  const std::string exe = dir.file("tesmora");
  ASSERT_TRUE(tesmora::writeFile(exe, tesmora::readFile(TESMORA_BIN).value(), 0755));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') {
  }
  ::close(fds[0]);  // what head does after its line

  const std::string log = dir.file("Logs/agent.log");
  ASSERT_TRUE(eventually([&] { return tesmora::readFile(log).value_or("").find("Agent is running") != std::string::npos; }));
  dir.writeFile("Inbox/P1.inp", "K;______;7;x;4401234567890\nS;Item__;10.00;1;x;x;2;x;3871234;0\nT;1;10.00\n");
  EXPECT_TRUE(eventually([&] { return tesmora::readFile(log).value_or("").find("archived: P1.inp") != std::string::npos; }))
      << tesmora::readFile(log).value_or("");
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);  // still running
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// With HOME unset the data folder is /tmp/tesmora, which anybody could have
// made first: one of another account is refused, a missing one is made ours.
// Run in a private mount namespace with its own /tmp, so the machine's
// /tmp/tesmora is never touched.
TEST(ConsoleWords, TheSharedDataFolderIsUsedOnlyWhenItIsOurs) {
  if (std::system("unshare -m true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mount namespaces here";
  TempDir out;
  const std::string script =
      // The program is copied aside first: the build folder may itself be under /tmp.
      "b=\\$(mktemp -d /dev/shm/tesmora-bin.XXXXXX) && cp '" + std::string(TESMORA_BIN) + "' \\$b/tesmora && "
      "mount -t tmpfs none /tmp && mkdir -p /tmp/app /tmp/tesmora && chown 65534 /tmp/tesmora && "
      "mv \\$b/tesmora /tmp/app/tesmora && rmdir \\$b && "
      "{ env -u HOME /tmp/app/tesmora test </dev/null; echo \"rc=\\$?\"; ls /tmp/app; "
      "rmdir /tmp/tesmora; env -u HOME /tmp/app/tesmora test </dev/null; echo \"rc=\\$?\"; "
      "stat -c 'owner=%u mode=%a' /tmp/tesmora; grep '^WatchDir=' /tmp/app/config.ini; }";
  // Output opened outside, before /tmp is replaced.
  ASSERT_EQ(std::system(("unshare -m sh -c \"" + script + "\" >'" + out.file("out") + "' 2>&1").c_str()), 0);
  const std::string text = out.readFile("out");
  EXPECT_NE(text.find("Failed to create default config: refusing the data folder /tmp/tesmora: /tmp/tesmora is "
                      "owned by another account (uid 65534)\nrc=78\ntesmora\n"),
            std::string::npos)
      << text;
  // Either way the program is not configured yet: EX_CONFIG.
  EXPECT_NE(text.find("rc=78\nowner=0 mode=755\nWatchDir=/tmp/tesmora/Inbox\n"), std::string::npos) << text;
}

}  // namespace
