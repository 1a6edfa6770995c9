// The setup wizard's file writer (the dialogue itself is runSetupWizard in
// commands.h).
#pragma once

#include <string>

#include "common/result.h"

namespace tesmora {

// Writes the default configuration to configPath, then sets [API] Endpoint,
// BearerToken and PINCode in place and writes the file back in the canonical
// INI form. The file is owner-only (0600): it holds the token and the PIN.
// Errors of the default write, the load or the final write come back unchanged.
VoidResult writeWizardConfig(const std::string& configPath, const std::string& endpoint,
                             const std::string& token, const std::string& pin);

// "http://<address>:3566/api/invoices"; the address is used as typed.
std::string wizardEndpoint(const std::string& address);

}  // namespace tesmora
