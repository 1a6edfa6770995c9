// Console commands dispatched by the entry point. Each runs on the console
// thread and returns when done.
#pragma once

#include <string>

#include "common/result.h"

namespace tesmora {

class Agent;

// The diagnostics: true when the check passed (the device answered as hoped),
// false when the report ends with a failure.
bool runTest(Agent& agent);
bool getStatus(Agent& agent);
bool getSettings(Agent& agent);
bool checkAttention(Agent& agent);

// True when config.ini was written; false when the operator kept the file
// that was there. An error when input ended or the file could not be saved.
Result<bool> runSetupWizard(const std::string& configPath);
VoidResult runUpdateFlow(const std::string& installedProgram);

}  // namespace tesmora
