// Whether the service's account can write a folder or create it, decided
// without creating anything: for the process's own account and for another
// one (from the owners and modes).
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "ops/check.h"
#include "support/temp_dir.h"

using namespace tesmora;
using tesmora::testing::TempDir;

namespace {

TEST(FolderVerdict, OwnersModesAndMissingFolders) {
  TempDir dir;
  const uid_t me = ::geteuid();
  const gid_t myGroup = ::getegid();
  // Another account: not us, not root; in our group or not.
  const uid_t other = me + 4242;
  const Account stranger{other, myGroup + 4242, {myGroup + 4242}, {}, {}};
  const Account colleague{other, myGroup + 4242, {myGroup + 4242, myGroup}, {}, {}};
  const Account self{me, myGroup, {myGroup}, {}, {}};

  dir.writeFile("file", "x");
  struct Case {
    const char* what;
    const char* folder;  // made with mode when mode != 0
    mode_t mode;
    const char* path;    // what is asked about, inside dir
    Account account;
    bool ok;
    const char* says;
  };
  const Case cases[] = {
      {"own folder", "own", 0700, "own", self, true, "writable"},
      {"missing, parent ours", nullptr, 0, "new/deeper", self, true, "missing; the agent creates it at start"},
      {"under a file", nullptr, 0, "file/Inbox", self, false, "cannot be looked at"},
      {"a file", nullptr, 0, "file", self, false, "is not a folder"},
      {"private folder, other account", "private", 0700, "private", stranger, false, "cannot write into it"},
      {"open folder, other account", "open", 0777, "open", stranger, true, "writable"},
      {"group folder, a member", "group", 0770, "group", colleague, true, "writable"},
      {"group folder, not a member", "group2", 0770, "group2", stranger, false, "cannot write into it"},
      {"read-only for the group", "groupro", 0750, "groupro/Inbox", colleague, false,
       "is missing and cannot be made: the account cannot write into"},
      {"missing below an open folder", "open2", 0777, "open2/a/b", stranger, true, "missing; the agent creates it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.folder) {
      const std::string made = dir.file(c.folder);
      ASSERT_EQ(::mkdir(made.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(made.c_str(), c.mode), 0);
    }
    const FolderVerdict v = folderVerdict(dir.file(c.path), c.account);
    EXPECT_EQ(v.ok, c.ok) << v.text;
    EXPECT_NE(v.text.find(c.says), std::string::npos) << v.text;
  }
  // Nothing was made by asking.
  struct stat st{};
  EXPECT_NE(::stat(dir.file("new").c_str(), &st), 0);
  EXPECT_NE(::stat(dir.file("open2/a").c_str(), &st), 0);
}

}  // namespace
