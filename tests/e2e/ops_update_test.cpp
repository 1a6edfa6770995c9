// "update" through the real program: a fake installed tesmora.exe (a script
// that records its arguments and prints a version) in a temporary HOME, and a
// fake systemctl on PATH for the service start that the new copy performs.
#include <sys/stat.h>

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
    executable(t.writeFile("bin/systemctl", "#!/bin/sh\necho \"systemctl $*\" >> " + t.file("calls") +
                                                "\n[ -e " + t.file("fail-start") + " ] && exit 1\nexit 0\n"));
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

TEST_F(UpdateFlowTest, ConfirmedStopsCopiesWritesHelpersAndStarts) {
  installFake("2.0.0\n");  // a newer copy is replaced all the same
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
                               "\n\nTesmora je sada na verziji 1.0.18 u " + install + ".\n";
  EXPECT_EQ(r.out, expected);

  // "stop" went to the old copy; "start" to the new one, which asked systemd.
  EXPECT_TRUE(calls().starts_with("version\nstop\nsystemctl start ")) << calls();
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
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Trenutna verzija:        (nepoznata, starija verzija)\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("  Pokrećem servis... ✗\n")) << r.out;
  EXPECT_NE(r.err.find("Update error: service start failed: exit status 1 (možete ručno: tesmora.exe start)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(installed(), programBytes);  // the copy stays in place
}

}  // namespace
}  // namespace tesmora
