// Which config.ini an executable reads when none is named: the package's
// program the package's file under /etc, any other the one beside it.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ops/installation.h"

namespace tesmora {
namespace {

TEST(Installation, PackagedConfigPathOnlyForThePackagesProgram) {
  const struct {
    const char* executable;
    std::optional<std::string> config;
  } cases[] = {
      {"/usr/bin/tesmora", "/etc/tesmora/config.ini"},
      {"/usr/bin//tesmora", "/etc/tesmora/config.ini"},  // the same file
      {"/usr/local/bin/tesmora", std::nullopt},           // make install: beside it
      {"/opt/tesmora/tesmora", std::nullopt},             // a shop's folder installation
      {"/home/shop/tesmora/tesmora", std::nullopt},
      {"/usr/bin/tesmora-device-sim", std::nullopt},
      {"/usr/bin/tesmora/x", std::nullopt},
      {"/tmp/usr/bin/tesmora", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(packagedConfigPath(c.executable), c.config) << c.executable;
}

}  // namespace
}  // namespace tesmora
