#include "ops/check.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/mask.h"
#include "common/paths.h"
#include "common/text_bounds.h"
#include "common/version.h"
#include "config/config.h"
#include "device/address.h"
#include "device/http_client.h"
#include "device/terminal.h"
#include "ops/prompt.h"
#include "ops/service.h"

namespace tesmora {

namespace {

// The longest the device may take to answer the check's one request.
constexpr std::chrono::seconds kDeviceLimit{15};

// The write and search bits an account has on a file, from its owner, group
// and mode. Root may do anything the mode bits can say.
bool mayWriteInto(const struct stat& st, const Account& a) {
  if (a.uid == 0) return true;
  mode_t bits = st.st_mode & 07;
  if (st.st_uid == a.uid) {
    bits = (st.st_mode >> 6) & 07;
  } else if (st.st_gid == a.gid || std::find(a.groups.begin(), a.groups.end(), st.st_gid) != a.groups.end()) {
    bits = (st.st_mode >> 3) & 07;
  }
  return (bits & 03) == 03;  // write and search
}

bool accountMayWrite(const std::string& path, const struct stat& st, const Account& a) {
  if (a.uid == ::geteuid()) return ::access(path.c_str(), W_OK | X_OK) == 0;
  return mayWriteInto(st, a);
}

// The service's account with its groups; a uid without an account has only
// the file's group.
Account serviceRights(const ServiceAccount& s) {
  if (auto known = accountOf(s.uid)) return *known;
  return Account{s.uid, s.gid, {s.gid}, s.name, {}};
}

// The report: sections of lines, and the count of errors and warnings.
class Report {
 public:
  void heading(std::string_view text) { sayf("\n{}\n", text); }
  void ok(std::string_view text) { sayf("  OK       {}\n", text); }
  void warning(std::string_view text) {
    ++warnings_;
    sayf("  WARNING  {}\n", text);
  }
  void error(std::string_view text) {
    ++errors_;
    sayf("  ERROR    {}\n", text);
  }
  void note(std::string_view text) { sayf("           {}\n", text); }

  int finish() const {
    if (errors_ == 0) {
      sayf("\nCheck passed ({} warning{}).\n", warnings_, warnings_ == 1 ? "" : "s");
      return 0;
    }
    sayf("\nCheck failed: {} error{}, {} warning{}.\n", errors_, errors_ == 1 ? "" : "s", warnings_,
         warnings_ == 1 ? "" : "s");
    return 1;
  }

 private:
  int errors_ = 0;
  int warnings_ = 0;
};

// False when a required setting is missing.
bool checkConfig(Report& report, const std::string& configPath, const Config& c) {
  report.heading("Configuration (" + configPath + "):");
  const std::vector<std::string> missing = missingRequired(c);
  for (const std::string& key : missing) report.error(key + " is not set; the agent does not start without it");
  for (const ConfigIssue& issue : c.Issues) {
    const std::string text = fmt::format("line {}: {}", issue.Line, issue.Text);
    issue.Error ? report.error(text) : report.warning(text);
  }
  if (auto refusal = statusListenRefusal(c)) report.error("the status page would not start: " + *refusal);
  if (auto warning = configPermissionWarning(configPath)) {
    std::string_view text = *warning;
    if (text.starts_with("WARNING: ")) text.remove_prefix(9);
    report.warning(text);
  }
  if (c.Issues.empty() && missing.empty()) report.ok("every section, key and value reads");
  return missing.empty();
}

// A relative folder is where the service finds it: its working folder is the
// executable's folder, or the folder of a config.ini given to it.
std::string asTheServiceSeesIt(const std::string& path, const Installation& in) {
  if (path.starts_with('/')) return cleanPath(path);
  return joinPath(in.configGiven ? in.folder() : dirName(in.executable), path);
}

// Where status.json goes: beside the executable, or the config.ini given; a
// state folder only the service manager names (STATE_DIRECTORY) is not known
// here: "" then.
std::string statusFolder(const Installation& in) {
  if (!in.configGiven) return dirName(in.executable);
  return in.stateFolder != in.folder() ? in.stateFolder : std::string();
}

void checkFolders(Report& report, const Config& c, const Installation& in) {
  auto service = serviceAccountRunning(in.executable);
  if (!service) {
    report.heading("Folders:");
    report.error("the service's account is not known: " + service.error().text);
    return;
  }
  const Account account = serviceRights(*service);
  report.heading(fmt::format("Folders (for the account {}, which the service runs as):", service->name));
  const std::pair<const char*, std::string> folders[] = {
      {"WatchDir", c.WatchDir},           {"ArchiveDir", c.ArchiveDir},
      {"ErrorDir", c.ErrorDir},           {"ProcessingDir", c.ProcessingDir},
      {"log folder", dirName(c.LogFilePath)}, {"ImageDir", c.ReceiptImageDir},
      {"status.json folder", statusFolder(in)},
  };
  for (const auto& [name, dir] : folders) {
    if (dir.empty()) {
      const std::string_view n = name;
      if (n != "ImageDir" && n != "status.json folder") report.error(fmt::format("{} is not set", name));
      continue;
    }
    const std::string path = asTheServiceSeesIt(dir, in);
    const FolderVerdict v = folderVerdict(path, account);
    const std::string text = fmt::format("{} {}: {}", name, path, v.text);
    v.ok ? report.ok(text) : report.error(text);
  }
}

// A device on https whose certificate is not trusted: the line of config.ini
// that trusts exactly the key it showed, to copy. Only TLS handshakes are made
// for it; nothing is sent. Quiet when the certificate is trusted (the failure
// was another) or the device cannot be reached again.
void showUntrustedKey(Report& report, const std::string& url, const TlsTrust& trust,
                      std::chrono::nanoseconds limit) {
  auto peer = findUntrustedPeer(url, trust, limit);
  if (!peer || !*peer) return;
  report.note(
      "its certificate is not trusted; to accept exactly the key it shows, put this line under [API] in config.ini:");
  report.note("PinnedPublicKey = " + (*peer)->pin);
}

void checkDevice(Report& report, const Config& c, const Installation& in) {
  const std::string url = apiPrefix(c.Endpoint) + "/api/status";
  report.heading(fmt::format("Device (GET {}):", maskUrlUserInfo(url)));
  if (c.DryRun) {
    report.warning("DryRun=yes: the agent sends nothing to the device, so it is not asked");
    return;
  }
  const auto limit = c.Timeout > std::chrono::nanoseconds::zero() ? std::min<std::chrono::nanoseconds>(c.Timeout, kDeviceLimit)
                                                                   : std::chrono::nanoseconds(kDeviceLimit);
  // A CA file is where the service finds it, like the folders.
  const TlsTrust trust{c.CAFile.empty() ? std::string() : asTheServiceSeesIt(c.CAFile, in), c.PinnedPublicKey};
  HttpClient client(limit);
  client.setTrust(trust);
  auto reading = readTerminalStatus(c, client);
  if (!reading) {
    report.error("the device does not answer: " + escapeControl(reading.error().text));
    showUntrustedKey(report, url, trust, limit);
    return;
  }
  if (reading->Ready) {
    report.ok(fmt::format("the device answers and its terminal is ready: {} ({})", escapeControl(reading->TerminalID),
                          escapeControl(reading->Name)));
    for (const std::string& code : reading->Warnings) report.warning("the device reports warning " + escapeControl(code));
    return;
  }
  const std::string answer = boundText(escapeControl(reading->Body), 200);
  if (reading->WantsPIN && !c.PINCode.empty()) {
    report.warning(fmt::format("the device answers (HTTP {}) and its security element is locked; the agent "
                               "unlocks it with [API] PINCode before the first invoice",
                               reading->HttpStatus));
    return;
  }
  if (reading->WantsPIN) {
    report.error(fmt::format("the device answers (HTTP {}) but its security element is locked and [API] PINCode "
                             "is empty: {}",
                             reading->HttpStatus, answer));
    return;
  }
  report.error(fmt::format("the device answers (HTTP {}) but its terminal is not ready: {}", reading->HttpStatus,
                           answer));
}

}  // namespace

FolderVerdict folderVerdict(const std::string& path, const Account& account) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return {false, "is not a folder"};
    if (!accountMayWrite(path, st, account)) return {false, "exists but the account cannot write into it"};
    return {true, "writable"};
  }
  if (errno != ENOENT) return {false, std::string("cannot be looked at: ") + std::strerror(errno)};
  // The nearest part of the path that exists decides whether it can be made.
  std::string parent = dirName(path);
  while (::stat(parent.c_str(), &st) != 0) {
    if (errno != ENOENT || parent == "/" || parent == ".") {
      return {false, "is missing and its parent folder cannot be looked at"};
    }
    parent = dirName(parent);
  }
  if (!S_ISDIR(st.st_mode)) return {false, fmt::format("is missing and cannot be made: {} is not a folder", parent)};
  if (!accountMayWrite(parent, st, account)) {
    return {false, fmt::format("is missing and cannot be made: the account cannot write into {}", parent)};
  }
  return {true, fmt::format("missing; the agent creates it at start ({} is writable)", parent)};
}

int runCheck(const Installation& in) {
  const std::string& configPath = in.configPath;
  sayf("=== Tesmora - Setup Check ===\nVersion: {}\nNothing is sent to the device but one status request (GET); "
       "nothing is written.\n",
       kVersion);
  Report report;
  auto loaded = readConfig(configPath);
  if (!loaded) {
    report.heading("Configuration (" + configPath + "):");
    report.error(loaded.error().kind == ErrorKind::NotFound ? "config.ini is missing (run: tesmora setup)"
                                                            : "config.ini cannot be read: " + loaded.error().text);
    return report.finish();
  }
  // Without the required settings the folders and the device are not worth asking about.
  if (!checkConfig(report, configPath, *loaded)) return report.finish();
  checkFolders(report, *loaded, in);
  checkDevice(report, *loaded, in);
  return report.finish();
}

}  // namespace tesmora
