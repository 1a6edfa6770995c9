// "update" through the real program: a fake installed tesmora.exe (a script
// that records its arguments and prints a version) in a temporary HOME, and a
// fake systemctl on PATH for the service restart that the new copy performs.
// The fake's restart starts the installed program (the new copy by then) in
// the background and reports it as the service's main process.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/files.h"
#include "ops_process.h"
#include "support/temp_dir.h"

namespace tesmora {
namespace {

using testing::ProcessResult;
using testing::TempDir;

std::string rule() {
  std::string r;
  for (int i = 0; i < 64; ++i) r += "═";
  return r;
}

class UpdateFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeDirs(install));
    ASSERT_TRUE(makeDirs(t.file("new")));
    auto bin = readFile(TESMORA_BIN);
    ASSERT_TRUE(bin);
    programBytes = *bin;
    ASSERT_TRUE(writeFile(newProgram, programBytes, 0755));
    executable(t.writeFile(
        "bin/systemctl",
        "#!/bin/sh\necho \"systemctl $*\" >> " + t.file("calls") + "\n[ -e " + t.file("fail-start") +
            " ] && exit 1\n"
            "case \"$1\" in\n"
            "  restart) " + joinInstall("tesmora.exe") + " </dev/null >/dev/null 2>&1 & echo $! > " + t.file("pid") + " ;;\n"
            "  show) echo ActiveState=active; echo MainPID=$(cat " + t.file("main-pid") + " 2>/dev/null || cat " +
            t.file("pid") + ") ;;\n"
            "esac\nexit 0\n"));
    t.writeFile("units/tesmora.service", "[Service]\nExecStart=" + joinInstall("tesmora.exe") + "\n");
    // The configuration the new copy reads when it is asked to start.
    t.writeFile("home/.tesmora/config.ini",
                "[Paths]\nWatchDir=" + t.file("in") + "\n[API]\nEndpoint=http://127.0.0.1:9/api/invoices\n"
                "BearerToken=token-for-tests\n[Logging]\nFilePath=" + t.file("agent.log") +
                    "\nConsole=no\n[Telemetry]\nEnabled=no\n");
  }

  // The installed copy: records each argument, prints versionText for "version".
  void installFake(const std::string& versionText) {
    t.writeFile("version.txt", versionText);
    executable(t.writeFile("home/.tesmora/tesmora.exe", "#!/bin/sh\necho \"$1\" >> " + t.file("calls") +
                                                            "\n[ \"$1\" = version ] && cat " +
                                                            t.file("version.txt") + "\nexit 0\n"));
  }

  ProcessResult update(const std::string& answer) {
    const char* path = std::getenv("PATH");
    return testing::runProcess({newProgram, "update"},
                               {{"HOME", t.file("home")},
                                {"PATH", t.file("bin") + ":" + (path ? path : "/usr/bin:/bin")},
                                {"TESMORA_UNIT_DIR", t.file("units")}},
                               answer);
  }

  // The agent the fake restart started, if any: stopped by its id.
  void TearDown() override {
    auto pid = readFile(t.file("pid"));
    if (!pid) return;
    const pid_t started = static_cast<pid_t>(std::stol(*pid));
    ::kill(started, SIGTERM);
    for (int i = 0; i < 200 && ::kill(started, 0) == 0; ++i) ::usleep(50000);
  }

  std::string calls() { return readFile(t.file("calls")).value_or(""); }
  std::string installed() { return readFile(joinInstall("tesmora.exe")).value_or(""); }
  std::string joinInstall(const std::string& name) { return install + "/" + name; }

  static void executable(const std::string& path) { ::chmod(path.c_str(), 0755); }

  TempDir t;
  const std::string install = t.file("home/.tesmora");
  const std::string newProgram = t.file("new/tesmora");
  std::string programBytes;
};

TEST_F(UpdateFlowTest, SameVersionChangesNothing) {
  installFake("\n 1.0.18 \n");
  const std::string before = installed();
  ProcessResult r = update("d\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Trenutna verzija:        1.0.18\nNova verzija:            1.0.18\n\n"
                       "Već koristite najnoviju verziju. Ažuriranje nije potrebno.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Pokrenuti"), std::string::npos);
  EXPECT_EQ(calls(), "version\n");
  EXPECT_EQ(installed(), before);
}

TEST_F(UpdateFlowTest, DeclinedChangesNothing) {
  for (const char* answer : {"N\n", "ne\n", "maybe\n"}) {
    SCOPED_TRACE(answer);
    std::remove(t.file("calls").c_str());
    installFake("0.9.0\n");
    const std::string before = installed();
    ProcessResult r = update(answer);
    EXPECT_TRUE(r.out.ends_with("Pokrenuti ažuriranje? (d/n) [d]: Otkazano.\n")) << r.out;
    EXPECT_EQ(calls(), "version\n");
    EXPECT_EQ(installed(), before);
    EXPECT_FALSE(pathExists(joinInstall("start.bat")));
  }
}

TEST_F(UpdateFlowTest, ConfirmedStopsCopiesWritesHelpersAndRestarts) {
  installFake("2.0.0\n");  // a newer copy is replaced all the same
  const std::string oldProgram = installed();
  ProcessResult r = update("\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string expected = "\n" + rule() + "\n          Tesmora Agent — Ažuriranje\n" + rule() +
                               "\n\nPronađena instalacija u: " + install +
                               "\nTrenutna verzija:        2.0.0\nNova verzija:            1.0.18\n\n"
                               "Pokrenuti ažuriranje? (d/n) [d]: \n"
                               "  Zaustavljam Tesmora servis... OK\n"
                               "  Kopiram novu verziju u " + joinInstall("tesmora.exe") + "... OK\n"
                               "  Pokrećem servis... OK\n"
                               "\n" + rule() + "\nAžuriranje završeno!\n" + rule() +
                               "\n\nTesmora je sada na verziji 1.0.18 u " + install + ".\n"
                               "Prethodna verzija je sačuvana kao " + joinInstall("tesmora.exe.previous") + ".\n"
                               "Za povratak na nju: sudo systemctl stop tesmora.service; mv -f " +
                               joinInstall("tesmora.exe.previous") + " " + joinInstall("tesmora.exe") +
                               "; sudo systemctl start tesmora.service\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(readFile(joinInstall("tesmora.exe.previous")).value_or(""), oldProgram);

  // "stop" went to the old copy; "restart" to the new one, which asked
  // systemd; then the update asked which program the service runs.
  EXPECT_TRUE(calls().starts_with("version\nstop\nsystemctl restart tesmora.service\nsystemctl show ")) << calls();
  EXPECT_EQ(installed(), programBytes);
  struct stat st{};
  ASSERT_EQ(::stat(joinInstall("tesmora.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  for (const char* name : {"start.bat", "stop.bat", "status.bat", "setup.bat", "README.txt"}) {
    EXPECT_TRUE(pathExists(joinInstall(name))) << name;
  }
}

TEST_F(UpdateFlowTest, UnknownVersionAndAFailedStart) {
  installFake("");  // prints nothing: an old copy without the version word
  t.writeFile("fail-start", "");
  ProcessResult r = update("da\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("Trenutna verzija:        (nepoznata, starija verzija)\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("  Pokrećem servis... ✗\n")) << r.out;
  // What the failing step printed is shown.
  EXPECT_NE(r.err.find("Update error: service start failed: exit status 1: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Failed to restart Tesmora - Automatic Fiscal Invoice Processing: "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("(možete ručno: tesmora.exe start)"), std::string::npos) << r.err;
  EXPECT_EQ(installed(), programBytes);  // the copy stays in place
}

// A refused stop: the old program keeps running, so nothing is replaced.
TEST_F(UpdateFlowTest, AFailedStopEndsTheUpdateBeforeAnythingIsReplaced) {
  executable(t.writeFile("home/.tesmora/tesmora.exe",
                         "#!/bin/sh\necho \"$1\" >> " + t.file("calls") +
                             "\n[ \"$1\" = version ] && echo 0.9.0\n"
                             "[ \"$1\" = stop ] && { echo 'Failed to stop: access denied' >&2; exit 1; }\nexit 0\n"));
  const std::string before = installed();
  ProcessResult r = update("d\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.out.ends_with("  Zaustavljam Tesmora servis... ✗\n")) << r.out;
  EXPECT_NE(r.err.find("Update error: service stop failed: exit status 1: Failed to stop: access denied"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(installed(), before);
  EXPECT_EQ(calls(), "version\nstop\n");
  EXPECT_FALSE(pathExists(joinInstall("README.txt")));
}

// The service manager's main process must run the installed file itself.
TEST_F(UpdateFlowTest, SuccessOnlyWhenTheServiceRunsTheNewFile) {
  installFake("0.9.0\n");
  t.writeFile("main-pid", std::to_string(::getpid()) + "\n");  // a process running another program
  ProcessResult r = update("d\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.out.ends_with("  Pokrećem servis... ✗\n")) << r.out;
  EXPECT_NE(r.err.find("Update error: the service does not run the new version: its main process " +
                       std::to_string(::getpid()) + " runs "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("Ažuriranje završeno!"), std::string::npos);
}

// Without config.ini in the installed folder, or without an installed unit,
// the service steps cannot act: they say so, the files are still replaced.
TEST_F(UpdateFlowTest, ServiceStepsThatCannotActSaySo) {
  struct Case {
    const char* removed;
    const char* reason;
  };
  for (const Case& c : {Case{"home/.tesmora/config.ini", "nema config.ini u "},
                        Case{"units/tesmora.service", "servis nije instaliran ("}}) {
    SCOPED_TRACE(c.removed);
    SetUp();
    std::remove(t.file(c.removed).c_str());
    std::remove(t.file("calls").c_str());
    installFake("0.9.0\n");
    ProcessResult r = update("d\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find(std::string("  Zaustavljam Tesmora servis... preskočeno: ") + c.reason), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(std::string("  Pokrećem servis... preskočeno: ") + c.reason), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("servis... OK"), std::string::npos);
    EXPECT_EQ(calls(), "version\n");  // neither stopped nor started
    EXPECT_EQ(installed(), programBytes);
  }
}

// A program planted where root would run it is never run nor replaced: the
// fake would leave a marker on any run.
TEST_F(UpdateFlowTest, AnInstallationOthersCouldHavePlantedIsRefused) {
  struct Case {
    const char* name;
    uid_t exeOwner;
    mode_t exeMode;
    uid_t dirOwner;
    mode_t dirMode;
    const char* refusal;
  };
  const Case cases[] = {
      {"executable of another account", 65534, 0755, 0, 0755, "tesmora.exe is owned by another account (uid 65534)"},
      {"group-writable executable", 0, 0775, 0, 0755, "tesmora.exe can be written by other accounts (mode 0775)"},
      // Root acts for the folder's owner (65534), whose folder must not hold
      // a third account's program.
      {"folder of one account, program of another", 65533, 0755, 65534, 0755,
       "tesmora.exe is owned by another account (uid 65533)"},
      {"folder others can write", 0, 0755, 0, 0777, ".tesmora can be written by other accounts (mode 0777)"},
  };
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);  // the folder's owner reaches it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(t.file("marker").c_str());
    const std::string exe = joinInstall("tesmora.exe");
    t.writeFile("home/.tesmora/tesmora.exe", "#!/bin/sh\ntouch " + t.file("marker") + "\necho 0.9.0\n");
    ASSERT_EQ(::chown(exe.c_str(), c.exeOwner, c.exeOwner), 0);
    ASSERT_EQ(::chmod(exe.c_str(), c.exeMode), 0);
    ASSERT_EQ(::chown(install.c_str(), c.dirOwner, c.dirOwner), 0);
    ASSERT_EQ(::chmod(install.c_str(), c.dirMode), 0);
    const std::string before = installed();
    ProcessResult r = update("d\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Update error: refusing the installation in " + install + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
    EXPECT_FALSE(pathExists(t.file("marker")));
    EXPECT_EQ(installed(), before);
    ASSERT_EQ(::chown(install.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(install.c_str(), 0755), 0);
  }
}

// Without a unit the installation is HOME's, found under either name the
// program may have.
TEST_F(UpdateFlowTest, WithoutAUnitAProgramNamedTesmoraIsFound) {
  installFake("0.9.0\n");
  ASSERT_EQ(::rename(joinInstall("tesmora.exe").c_str(), joinInstall("tesmora").c_str()), 0);
  std::remove(t.file("units/tesmora.service").c_str());
  ProcessResult r = update("ne\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Pronađena instalacija u: " + install + "\nTrenutna verzija:        0.9.0\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(calls(), "version\n");
}

// A helper file standing as a link to a file elsewhere is replaced, the file
// elsewhere stays as it was.
TEST_F(UpdateFlowTest, HelperFilesReplaceLinks) {
  installFake("0.9.0\n");
  const std::string victim = t.writeFile("victim", "precious");
  ASSERT_EQ(::symlink(victim.c_str(), joinInstall("README.txt").c_str()), 0);
  ProcessResult r = update("d\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  struct stat st{};
  ASSERT_EQ(::lstat(joinInstall("README.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_TRUE(readFile(joinInstall("README.txt")).value_or("").starts_with("Tesmora Agent\r\n"));
  EXPECT_EQ(t.readFile("victim"), "precious");
}

}  // namespace
}  // namespace tesmora
