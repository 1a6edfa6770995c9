// config.ini texts for end-to-end tests: every folder inside the test's own
// scratch folder, the device on 127.0.0.1, telemetry off unless a test
// points it at its own loopback portal.
#pragma once

#include <string>

// service: the [Service] keys.
inline std::string testConfig(const std::string& dir, const std::string& endpoint, const std::string& extraApi = "",
                              const std::string& extraSections = "",
                              const std::string& service = "PollInterval=60\n") {
  return "[Paths]\nWatchDir=" + dir + "/Inbox\nArchiveDir=" + dir + "/Archive\nErrorDir=" + dir +
         "/Error\nProcessingDir=" + dir + "/Processing\n\n[API]\nEndpoint=" + endpoint +
         "\nBearerToken=test-token-abcdefgh123456\nTimeout=5\nRetryAttempts=3\nRetryDelay=1\n" + extraApi +
         "\n[Logging]\nFilePath=" + dir + "/Logs/agent.log\nConsole=yes\n\n[Service]\n" + service + "\n" +
         extraSections + (extraSections.find("[Telemetry]") == std::string::npos ? "[Telemetry]\nEnabled=no\n" : "");
}
