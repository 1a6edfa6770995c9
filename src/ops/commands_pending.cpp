// Console commands that are not built yet: each says so and fails.
#include <cstdio>
#include <cstdlib>

#include "ops/commands.h"
#include "ops/console.h"

namespace tesmora {

namespace {
[[noreturn]] void notAvailable(const char* what) {
  std::printf("The %s command is not available yet in this version.\n", what);
  std::fflush(stdout);
  std::exit(1);
}
}  // namespace

void runTest(Agent&) { notAvailable("test"); }
void getStatus(Agent&) { notAvailable("status"); }
void getSettings(Agent&) { notAvailable("settings"); }
void checkAttention(Agent&) { notAvailable("attention"); }
VoidResult runSetupWizard(const std::string&) { notAvailable("setup"); }
VoidResult runUpdateFlow(const std::string&) { notAvailable("update"); }

}  // namespace tesmora
