// Whom root acts for, and the switch itself: real folders owned by real
// accounts (root's, "nobody"'s, a uid with no account), real child processes.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ops/account.h"
#include "support/temp_dir.h"

namespace tesmora {
namespace {

using testing::TempDir;

uid_t unusedUid() {
  uid_t uid = 4242420;
  while (::getpwuid(uid)) ++uid;
  return uid;
}

TEST(InstallationOwner, IsTheFolderOwnersAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folders are given to other accounts";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account named nobody";
  TempDir dir;
  // This test program is root's, so a folder of root's has no other owner.
  auto rootOwn = installationOwner(dir.path());
  ASSERT_TRUE(rootOwn) << rootOwn.error().text;
  EXPECT_FALSE(rootOwn->has_value());

  ASSERT_EQ(::chown(dir.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  for (auto owner : {installationOwner(dir.path()), folderOwner(dir.path())}) {
    ASSERT_TRUE(owner && owner->has_value());
    EXPECT_EQ((*owner)->uid, nobody->pw_uid);
    EXPECT_EQ((*owner)->name, "nobody");
  }

  const uid_t unknown = unusedUid();
  ASSERT_EQ(::chown(dir.path().c_str(), unknown, unknown), 0);
  auto refused = installationOwner(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find(fmt::format("belongs to uid {}, which has no account", unknown)),
            std::string::npos)
      << refused.error().text;
  ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
}

// In a child that became the account, every id is the account's and none of
// root's can be taken back; this process stays as it was.
TEST(RunAsAccount, SwitchesForGood) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root can become another account";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account named nobody";
  auto account = accountOf(nobody->pw_uid);
  ASSERT_TRUE(account) << account.error().text;
  auto seen = runAsAccount(*account, []() -> Result<std::string> {
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    ::getresuid(&ru, &eu, &su);
    ::getresgid(&rg, &eg, &sg);
    const bool regained = ::setuid(0) == 0 || ::seteuid(0) == 0 || ::setgid(0) == 0 || ::setgroups(0, nullptr) == 0;
    return fmt::format("{} {} {} {} {} {} {} {}", ru, eu, su, rg, eg, sg, regained, std::getenv("HOME"));
  });
  ASSERT_TRUE(seen) << seen.error().text;
  const auto u = nobody->pw_uid;
  const auto g = nobody->pw_gid;
  EXPECT_EQ(*seen, fmt::format("{} {} {} {} {} {} false {}", u, u, u, g, g, g, nobody->pw_dir));
  EXPECT_EQ(::geteuid(), 0u);

  // A failing step's error comes back as it was.
  auto failed = runAsAccount(*account, []() -> Result<std::string> { return fail("the step failed"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "the step failed");
}

TEST(AccountOf, AUidWithoutAnAccountFails) {
  const uid_t unknown = unusedUid();
  auto account = accountOf(unknown);
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().text, fmt::format("uid {} has no account", unknown));
}

}  // namespace
}  // namespace tesmora
