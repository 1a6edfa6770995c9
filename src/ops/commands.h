// Console commands dispatched by the entry point. Each runs on the console
// thread and returns when done.
#pragma once

#include <string>

#include "common/result.h"

namespace tesmora {

class Agent;

void runTest(Agent& agent);
void getStatus(Agent& agent);
void getSettings(Agent& agent);
void checkAttention(Agent& agent);

VoidResult runSetupWizard(const std::string& configPath);
VoidResult runUpdateFlow(const std::string& installDir);

}  // namespace tesmora
