// The installation pieces of the update: helper files, running the installed
// program, and the copy that replaces it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "ops/update.h"
#include "support/temp_dir.h"

namespace tesmora {
namespace {

using testing::TempDir;

mode_t modeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.writeFile(name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string selfBytes() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return readFile(std::string(buf, static_cast<size_t>(n))).value_or("");
}

TEST(HelperFiles, AreWrittenWithCrlfLineEndsOnly) {
  TempDir dir;
  ::umask(022);
  generateHelperScripts(dir.path());

  EXPECT_EQ(dir.readFile("start.bat"), "@echo off\r\ncd /d \"%~dp0\"\r\ntesmora.exe start\r\npause\r\n");
  EXPECT_EQ(dir.readFile("setup.bat"), "@echo off\r\ncd /d \"%~dp0\"\r\ntesmora.exe setup\r\n");
  for (const char* name : {"start.bat", "stop.bat", "status.bat", "setup.bat", "README.txt"}) {
    SCOPED_TRACE(name);
    const std::string text = dir.readFile(name);
    ASSERT_TRUE(text.ends_with("\r\n"));
    size_t lineFeeds = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\n') continue;
      ++lineFeeds;
      EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "bare line feed at " << i;
    }
    if (std::string(name) == "README.txt") {
      EXPECT_EQ(lineFeeds, 27u);
      EXPECT_TRUE(text.starts_with("Tesmora Agent\r\n=============\r\n\r\nFajlovi:\r\n"));
    }
    EXPECT_EQ(modeOf(dir.file(name)), 0644u);
  }
}

TEST(HelperFiles, AFileThatCannotBeWrittenIsOnlyAWarning) {
  TempDir dir;
  ASSERT_TRUE(makeDirs(dir.file("stop.bat")));  // a folder where a file belongs
  ::fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  std::FILE* tmp = std::tmpfile();
  ::dup2(::fileno(tmp), STDERR_FILENO);
  generateHelperScripts(dir.path());
  ::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::rewind(tmp);
  char buf[4096];
  std::string err(buf, std::fread(buf, 1, sizeof buf, tmp));
  std::fclose(tmp);

  EXPECT_NE(err.find("  Warning: could not write stop.bat: "), std::string::npos) << err;
  EXPECT_TRUE(pathExists(dir.file("status.bat")));  // went on with the next
  EXPECT_TRUE(pathExists(dir.file("README.txt")));
}

TEST(RunProgram, CapturesOutputAndReportsHowItEnded) {
  TempDir dir;
  const std::string echo = script(dir, "echo.sh", "echo \"arg=$1\"; echo noise >&2; read x && echo got-input; exit 0\n");
  ProgramRun run = runProgram(echo, "two words", true);
  EXPECT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.output, "arg=two words\n");  // one argument, no shell; empty input, no stderr

  ProgramRun failed = runProgram(script(dir, "fail.sh", "exit 3\n"), "x", false);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "exit status 3");

  ProgramRun missing = runProgram(dir.file("nothing"), "x", true);
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error.find("no such file or directory"), std::string::npos) << missing.error;
}

TEST(InstalledVersion, IsTheTrimmedOutputOfTheInstalledProgram) {
  TempDir dir;
  EXPECT_EQ(installedVersion(dir.path()), "");  // nothing installed
  script(dir, "tesmora.exe", "[ \"$1\" = version ] && printf '  2.0.1 \\n\\n'\n");
  EXPECT_EQ(installedVersion(dir.path()), "2.0.1");
  script(dir, "tesmora.exe", "echo 1.0.0; exit 2\n");
  EXPECT_EQ(installedVersion(dir.path()), "");
}

TEST(UnitExecStart, IsTheProgramTheUnitRuns) {
  struct Case {
    const char* unit;
    const char* program;
  };
  const Case cases[] = {
      {"[Service]\nUser=shop\nExecStart=\"/home/shop/.tesmora/tesmora.exe\"\n", "/home/shop/.tesmora/tesmora.exe"},
      {"ExecStart=/opt/tesmora/tesmora --flag\n", "/opt/tesmora/tesmora"},
      {"ExecStart=\"/opt/a \\\"b\\\" 100%%/tesmora\"\n", "/opt/a \"b\" 100%/tesmora"},
      {"  ExecStart=-/srv/tesmora\n", "/srv/tesmora"},
      {"[Service]\nExecStartPre=/bin/true\nExecStop=/x\n", ""},
      {"ExecStart=\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    EXPECT_EQ(unitExecStart(c.unit), c.program);
  }
}

TEST(CopySelf, KeepsTheReplacedProgramBesideTheNew) {
  TempDir dir;
  const std::string dest = dir.writeFile("tesmora", "old program");
  dir.writeFile("tesmora.previous", "an older one");
  ASSERT_TRUE(copySelfTo(dest));
  EXPECT_EQ(dir.readFile("tesmora"), selfBytes());
  EXPECT_EQ(dir.readFile("tesmora.previous"), "old program");
  // A fresh destination has nothing to keep.
  ASSERT_TRUE(copySelfTo(dir.file("fresh")));
  EXPECT_FALSE(pathExists(dir.file("fresh.previous")));
}

TEST(CopySelf, ReplacesTheDestinationWithAnExecutableCopy) {
  TempDir dir;
  const std::string self = selfBytes();
  ASSERT_FALSE(self.empty());

  const std::string dest = dir.writeFile("tesmora.exe", "old program");
  ::chmod(dest.c_str(), 0644);
  ASSERT_TRUE(copySelfTo(dest));
  EXPECT_EQ(dir.readFile("tesmora.exe"), self);
  EXPECT_EQ(modeOf(dest), 0755u);

  ASSERT_TRUE(copySelfTo(dir.file("fresh.exe")));
  EXPECT_EQ(dir.readFile("fresh.exe"), self);
  EXPECT_EQ(modeOf(dir.file("fresh.exe")), 0755u);
}

TEST(CopySelf, FailuresLeaveTheOldFileIntact) {
  TempDir dir;
  // The destination is the running program itself (through a hard link).
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  const std::string self(buf, static_cast<size_t>(n));
  const std::string link = dir.file("tesmora.exe");
  if (::link(self.c_str(), link.c_str()) == 0) {
    auto r = copySelfTo(link);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("same file"), std::string::npos) << r.error().text;
    EXPECT_EQ(dir.readFile("tesmora.exe"), selfBytes());
  }
  auto same = copySelfTo(self);
  ASSERT_FALSE(same);
  EXPECT_EQ(readFile(self).value_or(""), selfBytes());

  // A destination that cannot be replaced keeps what it had, and no
  // temporary file is left beside it.
  ASSERT_TRUE(makeDirs(dir.file("sub/busy.exe/inner")));
  EXPECT_FALSE(copySelfTo(dir.file("sub/busy.exe")));
  EXPECT_TRUE(pathExists(dir.file("sub/busy.exe/inner")));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("sub"))) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"busy.exe"});
}

}  // namespace
}  // namespace tesmora
