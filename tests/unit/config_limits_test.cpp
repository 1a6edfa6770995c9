// config.ini as something other than a small regular file, references that
// grow without end, quoted values kept literal, and the permission warning.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/temp_dir.h"

namespace tesmora {
namespace {

using testing::TempDir;

const std::string kMinimal = "[Paths]\nWatchDir=/srv/in\n[API]\nBearerToken=t\n";

TEST(ConfigLimits, OnlyARegularFileOfAtMostOneMebibyte) {
  TempDir dir;
  const std::string fifo = dir.file("fifo.ini");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir.file("zero.ini");
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  const std::string big = dir.writeFile("big.ini", kMinimal + "; " + std::string(1024 * 1024, 'x') + "\n");
  struct Case {
    std::string path;
    std::string error;
  };
  const auto start = std::chrono::steady_clock::now();
  for (const Case& c : {Case{fifo, "read " + fifo + ": not a regular file"},
                        Case{zero, "read " + zero + ": not a regular file"},
                        Case{big, "read " + big + ": file too large ("}}) {
    auto r = loadConfig(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(loadConfig(dir.writeFile("ok.ini", kMinimal)));
}

TEST(ConfigLimits, ReferenceExpansionIsBounded) {
  TempDir dir;
  // Each round doubles the value: 2^99 copies without a bound.
  const std::string doubling = dir.writeFile("doubling.ini", "a = %(a)s%(a)s\n[Paths]\nWatchDir = %(a)s\n");
  const auto start = std::chrono::steady_clock::now();
  auto r = loadConfig(doubling);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "value of WatchDir in [Paths] is longer than 64 KiB after %(name)s references are replaced");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Growth that stays under the bound still expands.
  auto fine = loadConfig(dir.writeFile("fine.ini", "base = /srv\n[Paths]\nWatchDir = %(base)s/in\n[API]\nBearerToken=t\n"));
  ASSERT_TRUE(fine) << fine.error().text;
  EXPECT_EQ(fine->WatchDir, "/srv/in");
}

TEST(ConfigLimits, AQuotedValueIsLiteral) {
  TempDir dir;
  auto c = loadConfig(dir.writeFile("q.ini", "[Paths]\nWatchDir=/srv/in\n[API]\nEndpoint=http://e\n"
                                             "BearerToken = `x%(Endpoint)sy`\nPINCode = %(Endpoint)s\n"));
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->BearerToken, "x%(Endpoint)sy");
  EXPECT_EQ(c->PINCode, "http://e");  // unquoted: still a reference
}

TEST(ConfigLimits, WarnsWhenOthersCanReadTheFile) {
  TempDir dir;
  const std::string path = dir.writeFile("config.ini", kMinimal);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto warning = configPermissionWarning(path);
  ASSERT_TRUE(warning);
  EXPECT_EQ(*warning, "WARNING: " + path + " can be read by other accounts (mode 0644); it holds the bearer token "
                      "and PIN - restrict it with: chmod 600 " + path);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_FALSE(configPermissionWarning(path));
}

// Group-readable is fine only for a file root owns whose group is the
// process's own (the package's root:tesmora 0640, read by the service's
// account); anything another account could read, or change, is warned of.
TEST(ConfigLimits, PermissionWarningByModeOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file other owners";
  const gid_t own = ::getegid();
  std::vector<gid_t> groups(64);
  const int count = ::getgroups(int(groups.size()), groups.data());
  ASSERT_GE(count, 0);
  groups.resize(size_t(count));
  groups.push_back(own);
  groups.push_back(::getgid());
  gid_t foreign = 54321;  // a group the process is not in
  while (std::ranges::find(groups, foreign) != groups.end()) ++foreign;
  const uid_t otherUser = 54321;
  struct Case {
    mode_t mode;
    uid_t owner;
    gid_t group;
    bool warns;
  };
  const Case cases[] = {
      {0640, 0, own, false},          // the package's file, read by the service's group
      {0440, 0, own, false},
      {0600, 0, foreign, false},      // nobody but root
      {0600, otherUser, foreign, false},
      {0640, 0, foreign, true},       // a group the process is not in
      {0640, otherUser, own, true},   // its owner is not root: it can widen the mode
      {0644, 0, own, true},           // every account
      {0604, 0, own, true},
      {0604, 0, foreign, true},
  };
  TempDir dir;
  const std::string path = dir.writeFile("config.ini", kMinimal);
  for (const Case& c : cases) {
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(configPermissionWarning(path).has_value(), c.warns)
        << std::oct << "mode 0" << c.mode << std::dec << " owner " << c.owner << " group " << c.group;
  }
}

}  // namespace
}  // namespace tesmora
