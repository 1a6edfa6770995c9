// Root on a shop's installation: the real program run as root on a folder
// that belongs to an unprivileged account (made for the test and removed
// after, or "nobody" where accounts cannot be made). Afterwards nothing under
// the installation belongs to root, and the files planted outside it (a link
// at the log path, a root-only log file, a folder the installation is swapped
// for) are as they were. Then "update" as root in the usual flow: the
// installation found from the installed unit, the files written by the owner,
// the service stopped and restarted through a fake systemctl on PATH.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "e2e/e2e_config.h"
#include "e2e/ops_process.h"
#include "support/agent_process.h"
#include "support/fake_device.h"
#include "support/temp_dir.h"

using namespace tesmora::testing;
namespace fs = std::filesystem;

namespace {

// The unprivileged account the installations belong to.
struct ShopAccount {
  std::string name;
  bool created = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

ShopAccount* shop = nullptr;

class RootOwnerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) return;
    static ShopAccount account;
    account.name = "tsmshop" + std::to_string(::getpid());
    const std::string add = "useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin " +
                            account.name + " >/dev/null 2>&1";
    account.created = std::system(add.c_str()) == 0;
    if (!account.created) account.name = "nobody";
    if (const passwd* pw = ::getpwnam(account.name.c_str())) {
      account.uid = pw->pw_uid;
      account.gid = pw->pw_gid;
      shop = &account;
    }
  }
  void TearDown() override {
    if (shop && shop->created) {
      // userdel refuses while a process of the account is still ending.
      const std::string del = "userdel " + shop->name + " >/dev/null 2>&1";
      bool removed = false;
      for (int i = 0; i < 50 && !removed; ++i) {
        removed = std::system(del.c_str()) == 0;
        if (!removed) ::usleep(100000);
      }
      if (!removed) std::fprintf(stderr, "could not remove the test account %s\n", shop->name.c_str());
    }
  }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new RootOwnerEnvironment);

// Everything below dir that root owns (relative names), links not followed.
std::vector<std::string> rootOwned(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid == 0) {
      found.push_back(fs::relative(it->path(), dir).string());
    }
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) == 0 && st.st_uid == 0) found.push_back(".");
  return found;
}

// Names and contents of everything below dir: what "untouched" compares.
std::string snapshot(const std::string& dir) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st{};
    ::lstat(e.path().c_str(), &st);
    out += e.path().string() + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " " +
           std::to_string(st.st_size) + "\n";
    if (S_ISREG(st.st_mode)) out += tesmora::readFile(e.path().string()).value_or("?") + "\n";
  }
  return out;
}

// The uid lines of /proc/<pid>/status: real, effective, saved, file system.
std::string uidLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Uid:")) return line;
  }
  return {};
}

// The program started in the background as root, its output in a file.
class Started {
 public:
  Started(const std::vector<std::string>& args, const std::string& outPath) : out_(outPath) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int in = ::open("/dev/null", O_RDONLY);
      int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::vector<std::string> copy = args;
      auto argv = argvOf(copy);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Started() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string output() const { return tesmora::readFile(out_).value_or(""); }
  bool waitFor(const std::string& text) const {
    return eventually([&] { return output().find(text) != std::string::npos; }, std::chrono::seconds(20));
  }
  pid_t pid() const { return pid_; }
  int stop() {
    ::kill(pid_, SIGTERM);
    const int status = waitExit(pid_);
    pid_ = -1;
    return status;
  }
  int wait() {
    const int status = waitExit(pid_);
    pid_ = -1;
    return status;
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

class RootOnShopInstallation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: the program is run with root's rights on another account's folder";
    }
    if (!shop) GTEST_SKIP() << "no unprivileged account could be made or found";
    ::umask(022);
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);  // the owner reaches its folder
    ASSERT_TRUE(tesmora::makeDirs(dir));
    ASSERT_TRUE(tesmora::makeDirs(outside));
    give(dir);
    install(TESMORA_BIN, "tesmora");
  }

  // A file or folder of the installation: the owner's.
  void give(const std::string& path, mode_t mode = 0) const {
    ASSERT_EQ(::lchown(path.c_str(), shop->uid, shop->gid), 0) << path;
    if (mode) {
      ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
  }

  void install(const std::string& from, const std::string& name) const {
    fs::copy_file(from, dir + "/" + name, fs::copy_options::overwrite_existing);
    give(dir + "/" + name, 0755);
  }

  void writeConfig(const std::string& extraSections = "") const {
    std::string text = testConfig(dir, device.invoicesUrl(), "RetryAttempts=0\n", extraSections);
    const std::string path = dir + "/config.ini";
    ASSERT_TRUE(tesmora::writeFile(path, text, 0600));
    give(path, 0600);
  }

  ProcessResult run(const std::string& word) const {
    return runProcess({dir + "/tesmora", word}, {}, "", std::chrono::seconds(40));
  }

  void expectNothingOfRoot() const { EXPECT_EQ(rootOwned(dir), std::vector<std::string>{}); }

  FakeDevice device;
  TempDir t;
  const std::string dir = t.file("shop");
  const std::string outside = t.file("outside");  // root's, beside the installation
};

// The diagnostics before the service ever ran: every folder and file they
// create is the owner's.
TEST_F(RootOnShopInstallation, DiagnosticsLeaveNothingOfRoot) {
  writeConfig();
  for (const char* word : {"test", "status", "settings", "attention"}) {
    SCOPED_TRACE(word);
    ProcessResult r = run(word);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }
  EXPECT_TRUE(tesmora::pathExists(dir + "/Inbox"));
  EXPECT_TRUE(tesmora::pathExists(dir + "/test_response.json"));
  EXPECT_TRUE(tesmora::pathExists(dir + "/pos_settings.json"));
  expectNothingOfRoot();
}

// The agent by hand: it runs as the owner (all four uids), and what it
// creates, the day's archive folder included, is the owner's.
TEST_F(RootOnShopInstallation, TheAgentByHandRunsAsTheOwner) {
  writeConfig();
  Started agent({dir + "/tesmora"}, t.file("agent.out"));
  ASSERT_TRUE(agent.waitFor("Agent is running")) << agent.output();
  const std::string id = std::to_string(shop->uid);
  EXPECT_EQ(uidLine(agent.pid()), "Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id);
  EXPECT_EQ(agent.stop(), 0) << agent.output();
  EXPECT_TRUE(tesmora::pathExists(dir + "/status.json"));
  expectNothingOfRoot();
}

// status without config.ini: the default file is written by the owner, with
// owner-only permissions.
TEST_F(RootOnShopInstallation, ADefaultConfigIsTheOwners) {
  ProcessResult r = run("status");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  struct stat st{};
  ASSERT_EQ(::lstat((dir + "/config.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, shop->uid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  expectNothingOfRoot();
}

// The owner's config.ini decides nothing root would do: a link planted at the
// log path and a log path naming a root-only file leave the targets alone.
TEST_F(RootOnShopInstallation, PlantedLogTargetsAreNotWrittenAsRoot) {
  struct Case {
    const char* name;
    bool linkAtLogPath;  // else FilePath names the root-only file itself
  };
  for (const Case& c : {Case{"link at the log path", true}, Case{"root-only log file", false}}) {
    SCOPED_TRACE(c.name);
    const std::string rootOnly = outside + "/root-only.log";
    ASSERT_TRUE(tesmora::writeFile(rootOnly, "root's own lines\n", 0600));
    if (c.linkAtLogPath) {
      writeConfig();
      ASSERT_TRUE(tesmora::makeDirs(dir + "/Logs"));
      give(dir + "/Logs");
      ::unlink((dir + "/Logs/agent.log").c_str());
      ASSERT_EQ(::symlink((outside + "/created-by-root").c_str(), (dir + "/Logs/agent.log").c_str()), 0);
      give(dir + "/Logs/agent.log");
    } else {
      writeConfig();
      std::string text = tesmora::readFile(dir + "/config.ini").value();
      text.replace(text.find("FilePath="), text.find('\n', text.find("FilePath=")) - text.find("FilePath="),
                   "FilePath=" + rootOnly);
      ASSERT_TRUE(tesmora::writeFile(dir + "/config.ini", text, 0600));
      give(dir + "/config.ini", 0600);
    }
    const std::string before = snapshot(outside);
    run("attention");
    EXPECT_EQ(snapshot(outside), before);
    EXPECT_FALSE(tesmora::pathExists(outside + "/created-by-root"));
    expectNothingOfRoot();
  }
}

// test with a root-only test invoice and an inbox in root's folder: the
// invoice is not read (nothing of it reaches the device), the inbox is not
// made.
TEST_F(RootOnShopInstallation, TestReachesNoPlaceOfRoots) {
  const std::string invoice = outside + "/invoice.json";
  ASSERT_TRUE(tesmora::writeFile(invoice, R"({"invoiceRequest":{"cashier":"RootOnlySecret"}})", 0600));
  writeConfig("[Test]\nTestInvoiceFile=" + invoice + "\n");
  std::string text = tesmora::readFile(dir + "/config.ini").value();
  text.replace(text.find("WatchDir="), text.find('\n', text.find("WatchDir=")) - text.find("WatchDir="),
               "WatchDir=" + outside + "/Inbox");
  ASSERT_TRUE(tesmora::writeFile(dir + "/config.ini", text, 0600));
  give(dir + "/config.ini", 0600);
  const std::string before = snapshot(outside);
  ProcessResult r = run("test");
  EXPECT_EQ(r.out.find("Loaded test invoice from"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Sending test request"), std::string::npos) << r.out << r.err;
  for (const auto& request : device.requests()) EXPECT_EQ(request.body.find("RootOnlySecret"), std::string::npos);
  EXPECT_EQ(snapshot(outside), before);
  expectNothingOfRoot();
}

// The installation swapped for a link to a folder of root's while the
// command waits on a slow device: the answer is not written there.
TEST_F(RootOnShopInstallation, ASwappedFolderGetsNothing) {
  writeConfig();
  const std::string target = outside + "/etc";
  ASSERT_TRUE(tesmora::makeDirs(target));
  const std::string before = snapshot(outside);
  device.delayNext(Route::Settings, std::chrono::seconds(2));
  Started settings({dir + "/tesmora", "settings"}, t.file("settings.out"));
  ASSERT_TRUE(eventually([&] { return device.countOf("", "/api/settings") > 0; }, std::chrono::seconds(20)))
      << settings.output();
  const std::string moved = t.file("shop-moved");
  ASSERT_EQ(::rename(dir.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), dir.c_str()), 0);
  settings.wait();
  EXPECT_EQ(snapshot(outside), before) << settings.output();
  EXPECT_FALSE(tesmora::pathExists(target + "/pos_settings.json"));
  ASSERT_EQ(::unlink(dir.c_str()), 0);
  ASSERT_EQ(::rename(moved.c_str(), dir.c_str()), 0);
  expectNothingOfRoot();
}

// The control words do their service work as root but open none of the
// owner's files: a failure is shown on the console, the owner's log is not
// written, nothing of root's is left in the folder.
TEST_F(RootOnShopInstallation, ControlWordsOpenNothingOfTheOwners) {
  writeConfig();
  ASSERT_TRUE(tesmora::makeDirs(dir + "/Logs"));
  give(dir + "/Logs");
  ASSERT_TRUE(tesmora::writeFile(dir + "/Logs/agent.log", "the owner's lines\n", 0644));
  give(dir + "/Logs/agent.log");
  const std::string systemctl =
      t.writeFile("bin/systemctl", "#!/bin/sh\necho 'Unit tesmora.service not found.'\nexit 5\n");
  ::chmod(systemctl.c_str(), 0755);
  ASSERT_TRUE(tesmora::makeDirs(t.file("units")));
  const char* path = std::getenv("PATH");
  ProcessResult r = runProcess({dir + "/tesmora", "start"},
                               {{"PATH", t.file("bin") + ":" + (path ? path : "/usr/bin:/bin")},
                                {"TESMORA_UNIT_DIR", t.file("units")}},
                               "");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Failed to start Tesmora - Automatic Fiscal Invoice Processing: "), std::string::npos) << r.err;
  EXPECT_EQ(tesmora::readFile(dir + "/Logs/agent.log").value_or(""), "the owner's lines\n");
  expectNothingOfRoot();
}

// An owner uid with no account: root refuses to act there at all.
TEST_F(RootOnShopInstallation, AnOwnerWithoutAnAccountIsRefused) {
  writeConfig();
  uid_t unknown = 4242420;
  while (::getpwuid(unknown)) ++unknown;
  ASSERT_EQ(::chown(dir.c_str(), unknown, unknown), 0);
  const std::string before = snapshot(dir);
  ProcessResult r = run("test");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("belongs to uid " + std::to_string(unknown) + ", which has no account"), std::string::npos)
      << r.err;
  EXPECT_EQ(snapshot(dir), before);
}

// "update" as root in the usual flow. The installed program is a script that
// records who ran it with which word; the fake systemctl records its calls and
// its restart starts the installed program (by then the new one, which becomes
// the owner before it reads anything) as the service's main process.
class RootUpdate : public RootOnShopInstallation {
 protected:
  void SetUp() override {
    RootOnShopInstallation::SetUp();
    if (IsSkipped()) return;
    writeConfig();
    ::unlink((dir + "/tesmora").c_str());
    oldProgram = "#!/bin/sh\necho \"$(id -u) $1\" >> " + dir + "/calls\n[ \"$1\" = version ] && echo 0.9.0\nexit 0\n";
    ASSERT_TRUE(tesmora::writeFile(dir + "/tesmora", oldProgram, 0755));
    give(dir + "/tesmora", 0755);
    ASSERT_TRUE(tesmora::makeDirs(t.file("new")));
    ASSERT_TRUE(tesmora::makeDirs(t.file("roothome")));
    fs::copy_file(TESMORA_BIN, newProgram, fs::copy_options::overwrite_existing);
    ::chmod(newProgram.c_str(), 0700);
    newBytes = tesmora::readFile(newProgram).value();
    t.writeFile("units/tesmora.service", "[Service]\nUser=" + shop->name + "\nExecStart=\"" + dir + "/tesmora\"\n");
    const std::string systemctl = t.writeFile(
        "bin/systemctl",
        "#!/bin/sh\necho \"$*\" >> " + t.file("systemctl-calls") + "\n[ -e " + t.file("fail-$1") +
            " ] && { echo \"Job for tesmora.service failed\"; exit 1; }\n"
            "case \"$1\" in\n"
            "  restart) " + dir + "/tesmora </dev/null >/dev/null 2>&1 & echo $! > " + t.file("pid") + " ;;\n"
            "  show) echo ActiveState=active; echo MainPID=$(cat " + t.file("pid") + ") ;;\n"
            "esac\nexit 0\n");
    ::chmod(systemctl.c_str(), 0755);
  }

  void TearDown() override {
    auto pid = tesmora::readFile(t.file("pid"));
    if (!pid) return;
    const pid_t started = static_cast<pid_t>(std::stol(*pid));
    ::kill(started, SIGTERM);
    for (int i = 0; i < 200 && ::kill(started, 0) == 0; ++i) ::usleep(50000);
  }

  ProcessResult update() const {
    const char* path = std::getenv("PATH");
    return runProcess({newProgram, "update"},
                      {{"HOME", t.file("roothome")},
                       {"PATH", t.file("bin") + ":" + (path ? path : "/usr/bin:/bin")},
                       {"TESMORA_UNIT_DIR", t.file("units")}},
                      "d\n");
  }

  std::string installed() const { return tesmora::readFile(dir + "/tesmora").value_or(""); }
  std::string calls() const { return tesmora::readFile(dir + "/calls").value_or(""); }

  const std::string newProgram = t.file("new/tesmora");
  std::string oldProgram;
  std::string newBytes;
};

TEST_F(RootUpdate, FindsTheInstallationFromTheUnitAndWritesAsTheOwner) {
  ProcessResult r = update();
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Pronađena instalacija u: " + dir + "\nTrenutna verzija:        0.9.0\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Prethodna verzija je sačuvana kao " + dir + "/tesmora.previous.\n"), std::string::npos)
      << r.out;
  // The version was asked by the owner; the service was stopped and
  // restarted by root itself, not through the owner's program.
  EXPECT_EQ(calls(), std::to_string(shop->uid) + " version\n");
  EXPECT_TRUE(tesmora::readFile(t.file("systemctl-calls")).value_or("").starts_with(
      "stop tesmora.service\nrestart tesmora.service\nshow "))
      << tesmora::readFile(t.file("systemctl-calls")).value_or("");
  EXPECT_EQ(installed(), newBytes);
  EXPECT_EQ(tesmora::readFile(dir + "/tesmora.previous").value_or(""), oldProgram);
  for (const char* name : {"tesmora", "tesmora.previous", "README.txt", "start.bat"}) {
    struct stat st{};
    ASSERT_EQ(::lstat((dir + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, shop->uid) << name;
  }
  expectNothingOfRoot();
}

// Each refusal or failure ends with status 1 and says what to run instead.
TEST_F(RootUpdate, EveryRefusalExitsOneAndSaysWhatToRun) {
  uid_t unknown = 4242420;
  while (::getpwuid(unknown)) ++unknown;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* text;       // in the output or the error
    const char* whatToRun;  // the advice
    bool replaced;          // the new program in place all the same
  };
  const Case cases[] = {
      {"no unit, nothing in HOME", [&] { ::unlink(t.file("units/tesmora.service").c_str()); },
       "Nije pronađena instalacija u ", "Pokrenite setup za prvu instalaciju", false},
      {"the unit names a program that is gone",
       [&] { t.writeFile("units/tesmora.service", "[Service]\nExecStart=" + t.file("gone/tesmora") + "\n"); },
       "Nije pronađena instalacija u ", "Pokrenite setup", false},
      {"folder others can write", [&] { ::chmod(dir.c_str(), 0777); }, "can be written by other accounts",
       "chmod go-w", false},
      {"owner without an account", [&] { ::chown(dir.c_str(), unknown, unknown); }, "which has no account",
       "sudo chown -R", false},
      {"the stop fails", [&] { t.writeFile("fail-stop", ""); }, "service stop failed: ", "systemctl status", false},
      {"the restart fails", [&] { t.writeFile("fail-restart", ""); }, "service start failed: ",
       "sudo systemctl restart", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.prepare();
    ProcessResult r = update();
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.whatToRun), std::string::npos) << r.out << r.err;
    EXPECT_EQ(installed(), c.replaced ? newBytes : oldProgram);
    ::chmod(dir.c_str(), 0755);
    ::chown(dir.c_str(), shop->uid, shop->gid);
    std::remove(t.file("fail-stop").c_str());
    std::remove(t.file("fail-restart").c_str());
    std::remove((dir + "/tesmora.previous").c_str());
  }
}

}  // namespace
