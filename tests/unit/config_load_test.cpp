#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "config/config.h"
#include "config/default_config.h"
#include "config/ini.h"
#include "support/temp_dir.h"

using namespace tesmora;
using tesmora::testing::TempDir;

namespace {

constexpr const char* kMinimal = "[Paths]\nWatchDir=in\n[API]\nBearerToken=tok\n";

Result<Config> loadText(const TempDir& dir, const std::string& text) {
  return loadConfig(dir.writeFile("config.ini", text));
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The values every field takes when its key is absent (paths, token and the
// request identifier aside).
void expectDefaults(const Config& c) {
  EXPECT_EQ(c.PINCode, "");
  EXPECT_EQ(c.CAFile, "");
  EXPECT_EQ(c.PinnedPublicKey, "");
  EXPECT_EQ(c.IdempotencyMode, "filename+content");
  EXPECT_EQ(c.Timeout, std::chrono::seconds(60));
  EXPECT_EQ(c.RetryAttempts, 3);
  EXPECT_EQ(c.RetryDelay, 1);
  EXPECT_EQ(c.InvoiceType, "Normal");
  EXPECT_EQ(c.TransactionType, "Sale");
  EXPECT_EQ(c.PaymentType, "Cash");
  EXPECT_EQ(c.DefaultCashier, "Agent");
  EXPECT_EQ(c.DefaultBuyerID, "");
  EXPECT_EQ(c.InvoiceNumberPrefix, "");
  EXPECT_FALSE(c.TestMode);
  EXPECT_EQ(c.TestInvoiceFile, "");
  EXPECT_FALSE(c.DryRun);
  EXPECT_EQ(c.LogLevel, "INFO");
  EXPECT_EQ(c.MaxLogSize, 10);
  EXPECT_EQ(c.MaxBackups, 30);
  EXPECT_TRUE(c.LogToConsole);
  EXPECT_TRUE(c.ProcessOnStartup);
  EXPECT_EQ(c.PollInterval, 60);
  EXPECT_EQ(c.MaxConcurrent, 1);
  EXPECT_EQ(c.DeviceWaitMinutes, 60);
  EXPECT_EQ(c.OutcomeWaitMinutes, 10);
  EXPECT_EQ(c.FileEncoding, "UTF-8");
  EXPECT_FALSE(c.usesWindows1250());
  EXPECT_EQ(c.IgnoreFiles, (std::vector<std::string>{"FDIS.INP", "BRISA*.INP", "ZIZV.INP", "Z_KRAJ.INP"}));
  EXPECT_EQ(c.TaxLabels, (std::map<std::string, std::string>{{"1", "А"}, {"2", "Е"}, {"4", "К"}}));
  EXPECT_EQ(c.TaxRates, (std::map<std::string, double>{{"1", 0.0}, {"2", 0.17}, {"4", 0.0}}));
  EXPECT_EQ(c.CharacterMapping, (std::map<std::string, std::string>{
                                    {"{", "Š"}, {"}", "Ž"}, {"[", "Č"}, {"]", "Ć"}, {"\\", "Đ"}, {"~", "Č"}}));
  EXPECT_FALSE(c.SaveReceiptImage);
  EXPECT_TRUE(c.SaveReceiptText);
  EXPECT_EQ(c.ReceiptImageDir, "");
  EXPECT_EQ(c.ReceiptImageFormat, "Png");
  EXPECT_TRUE(c.WriteResultMetadata);
  EXPECT_TRUE(c.Warnings.empty()) << c.Warnings.front();
}

TEST(LoadConfig, MinimalFileGetsEveryDefault) {
  TempDir dir;
  auto c = loadText(dir, kMinimal);
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->WatchDir, "in");
  EXPECT_EQ(c->BearerToken, "tok");
  EXPECT_EQ(c->Endpoint, "http://127.0.0.1:3566/api/invoices");
  EXPECT_EQ(c->RequestID, "");
  EXPECT_EQ(c->LogFilePath, "agent.log");
  EXPECT_EQ(c->ArchiveDir + c->ErrorDir + c->ProcessingDir, "");
  EXPECT_EQ(c->TelemetryPortalURL, kDefaultPortalURL);
  EXPECT_TRUE(c->TelemetryEnabled);
  expectDefaults(*c);
}

TEST(LoadConfig, Errors) {
  TempDir dir;
  auto missing = loadConfig(dir.file("absent.ini"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);

  const std::pair<const char*, const char*> cases[] = {
      {"[Paths]\nWatchDir=\n[API]\nBearerToken=tok\n", "missing required configuration fields"},
      {"[Paths]\nWatchDir=in\n", "missing required configuration fields"},
      {"[Paths]\nwatchdir=in\n[API]\nBearerToken=tok\n", "missing required configuration fields"},
      {"[Paths]\nWatchDir=in\n[API]\nBearerToken=tok\nEndpoint=\"\"\n[CharacterMapping]\n[=X\n",
       "unclosed section: [=X"},
  };
  for (auto [text, want] : cases) {
    auto c = loadText(dir, text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().text, want);
    EXPECT_NE(c.error().kind, ErrorKind::NotFound);
  }
}

TEST(LoadConfig, ValueKindsAndNormalisation) {
  TempDir dir;
  auto c = loadText(dir,
                    "\xEF\xBB\xBF[Paths]\nWatchDir=in\\\n  box\n"
                    "[API]\nBearerToken=abc;def\nPINCode=`12;4`\nIdempotencyMode =  FILENAME  \n"
                    "Timeout=010\nRetryAttempts=0x10\nRetryDelay=1.5\n"
                    "CAFile=certs/device.pem\nPinnedPublicKey = sha256//gQOb1XLugSSYCeDgPtPUmHiR7gaF/lZd0W9DGe1JgGA=\n"
                    "[Test]\nDryRun=On\n"
                    "[Logging]\nConsole=Y\nMaxSize=-5\n"
                    "[Service]\nIgnoreFiles= , ,\nFileEncoding=WINDOWS-1250\nProcessOnStartup=off\n"
                    "[Telemetry]\nPortalURL=http://127.0.0.1:9/portal\nEnabled=no\n");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->WatchDir, "inbox");
  EXPECT_EQ(c->BearerToken, "abc");
  EXPECT_EQ(c->PINCode, "12;4");
  EXPECT_EQ(c->IdempotencyMode, "filename");
  EXPECT_EQ(c->Timeout, std::chrono::seconds(8));
  EXPECT_EQ(c->RetryAttempts, 16);
  EXPECT_EQ(c->RetryDelay, 1);
  EXPECT_EQ(c->CAFile, "certs/device.pem");  // relative, as written: taken from the working folder
  EXPECT_EQ(c->PinnedPublicKey, "sha256//gQOb1XLugSSYCeDgPtPUmHiR7gaF/lZd0W9DGe1JgGA=");
  EXPECT_TRUE(c->DryRun);
  EXPECT_TRUE(c->LogToConsole);
  EXPECT_EQ(c->MaxLogSize, -5);
  EXPECT_TRUE(c->IgnoreFiles.empty());
  EXPECT_TRUE(c->usesWindows1250());
  EXPECT_FALSE(c->ProcessOnStartup);
  EXPECT_EQ(c->TelemetryPortalURL, "http://127.0.0.1:9/portal");
  EXPECT_FALSE(c->TelemetryEnabled);

  // A pin that is no pin is not used: libcurl would read it as the name of a key file.
  auto other =
      loadText(dir, std::string(kMinimal) + "IdempotencyMode=none\nTimeout=abc\nPinnedPublicKey=/etc/key.pem\n");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->IdempotencyMode, "filename+content");
  EXPECT_EQ(other->Timeout, std::chrono::seconds(60));
  EXPECT_EQ(other->PinnedPublicKey, "");
}

TEST(LoadConfig, MapSectionsReplaceTheirDefaults) {
  TempDir dir;
  auto c = loadText(dir, std::string(kMinimal) +
                             "[TaxLabels]\n2=Е  ; PDV 17%\n"
                             "[TaxRates]\n2=0,17\n1=0\n5=1e-1\n"
                             "[CharacterMapping]\nlbrace=S\n~=C\nBackSlash=D\n@=A\nLBRACE=Z\n");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->TaxLabels, (std::map<std::string, std::string>{{"2", "Е"}}));
  EXPECT_EQ(c->TaxRates, (std::map<std::string, double>{{"1", 0.0}, {"5", 0.1}}));
  EXPECT_EQ(c->CharacterMapping,
            (std::map<std::string, std::string>{{"{", "Z"}, {"~", "C"}, {"\\", "D"}, {"@", "A"}}));
}

// The two range-checked numbers of [Service]: a value out of range or not a
// number takes the default and leaves one warning naming the key, the value
// (on one line, cut short), the range and the value used.
TEST(LoadConfig, RangeCheckedServiceNumbers) {
  const std::string longValue(10000, '7');
  struct Case {
    const char* key;
    std::string line;  // the whole key line; empty: key absent
    int64_t maxConcurrent;
    int64_t deviceWait;
    const char* warned;  // expected in the warning; nullptr: no warning
  };
  const Case cases[] = {
      {"", "", 1, 60, nullptr},
      {"MaxConcurrent", "MaxConcurrent=", 1, 60, nullptr},
      {"MaxConcurrent", "MaxConcurrent=1", 1, 60, nullptr},
      {"MaxConcurrent", "MaxConcurrent=64", 64, 60, nullptr},
      {"MaxConcurrent", "MaxConcurrent=0x10", 16, 60, nullptr},
      {"MaxConcurrent", "MaxConcurrent=0", 1, 60, "[Service] MaxConcurrent=0 is out of range 1-64; using 1"},
      {"MaxConcurrent", "MaxConcurrent=-2", 1, 60, "MaxConcurrent=-2 is out of range 1-64; using 1"},
      {"MaxConcurrent", "MaxConcurrent=65", 1, 60, "MaxConcurrent=65 is out of range 1-64; using 1"},
      {"MaxConcurrent", "MaxConcurrent=four", 1, 60, "MaxConcurrent=four is not a whole number in the range 1-64"},
      {"MaxConcurrent", "MaxConcurrent=2.5", 1, 60, "MaxConcurrent=2.5 is not a whole number"},
      {"MaxConcurrent", "MaxConcurrent=`2\n3`", 1, 60, "MaxConcurrent=2\\n3 is not a whole number"},
      {"MaxConcurrent", "MaxConcurrent=" + longValue, 1, 60, "MaxConcurrent=777"},
      {"DeviceWaitMinutes", "DeviceWaitMinutes=0", 1, 0, nullptr},
      {"DeviceWaitMinutes", "DeviceWaitMinutes=10080", 1, 10080, nullptr},
      {"DeviceWaitMinutes", "DeviceWaitMinutes=10081", 1, 60,
       "[Service] DeviceWaitMinutes=10081 is out of range 0-10080; using 60"},
      {"DeviceWaitMinutes", "DeviceWaitMinutes=-1", 1, 60, "DeviceWaitMinutes=-1 is out of range 0-10080; using 60"},
      {"DeviceWaitMinutes", "DeviceWaitMinutes=1h", 1, 60, "DeviceWaitMinutes=1h is not a whole number in the range"},
      {"DeviceWaitMinutes", "DeviceWaitMinutes=\"\"\"\n\r\n\"\"\"", 1, 60, "is not a whole number"},
  };
  TempDir dir;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line.substr(0, 80));
    auto c = loadText(dir, std::string(kMinimal) + "[Service]\n" + tc.line + "\nPollInterval=60\n");
    ASSERT_TRUE(c) << c.error().text;
    EXPECT_EQ(c->MaxConcurrent, tc.maxConcurrent);
    EXPECT_EQ(c->DeviceWaitMinutes, tc.deviceWait);
    if (!tc.warned) {
      EXPECT_TRUE(c->Warnings.empty()) << c->Warnings.front();
      continue;
    }
    ASSERT_EQ(c->Warnings.size(), 1u);
    const std::string& w = c->Warnings.front();
    EXPECT_TRUE(w.starts_with(std::string("Warning: [Service] ") + tc.key + "=")) << w;
    EXPECT_NE(w.find(tc.warned), std::string::npos) << w;
    EXPECT_TRUE(w.ends_with(std::string(tc.key) == "MaxConcurrent" ? "; using 1" : "; using 60")) << w;
    EXPECT_EQ(w.find_first_of("\r\n"), std::string::npos) << w;
    EXPECT_LT(w.size(), 200u) << w;
  }
}

// Every section and key the loader does not read is a warning with its line
// and the closest known name; a value it does not take is an error with its
// line and what is allowed. Names of the top part (for %(name)s) and of the
// map sections are all known.
TEST(LoadConfig, IssuesNameTheirLine) {
  struct Case {
    std::string tail;  // after kMinimal (4 lines): line 5 is its first
    bool error;
    int line;
    const char* text;
  };
  const Case cases[] = {
      {"[Service]\nPolInterval=5\n", false, 6,
       "[Service] PolInterval is not a known key; the closest known key is PollInterval"},
      {"[Service]\npollinterval=5\n", false, 6,
       "[Service] pollinterval is not a known key; the closest known key is PollInterval"},
      {"[API]\nTimeOut=5\n", false, 6, "[API] TimeOut is not a known key; the closest known key is Timeout"},
      {"[Service]\nTimeout=30\n", false, 6, "[Service] Timeout is not a key of [Service]; it belongs to [API]"},
      {"[API]\nPollInterval=5\n", false, 6, "[API] PollInterval is not a key of [API]; it belongs to [Service]"},
      {"\n; a comment\n[Sevice]\nMaxConcurrent=2\nX=1\n", false, 7,
       "[Sevice] is not a known section; the closest known section is [Service]"},
      {"[API]\nTimeout=sixty\n", true, 6, "[API] Timeout=sixty is not a whole number; using 60"},
      {"[Logging]\nConsole=maybe\n", true, 6, "[Logging] Console=maybe is not yes or no; using yes"},
      {"[API]\nIdempotencyMode=content\n", true, 6,
       "[API] IdempotencyMode=content is not filename+content, filename or off; using filename+content"},
      {"[Service]\nFileEncoding=latin2\n", true, 6,
       "[Service] FileEncoding=latin2 is not UTF-8 or Windows-1250; reading files as UTF-8"},
      {"[TaxRates]\n2=17%\n", true, 6, "[TaxRates] 2=17% is not a decimal number such as 0.17; the group has no rate"},
      {"[Service]\nMaxConcurrent=1\nMaxConcurrent=99\n", true, 7,
       "[Service] MaxConcurrent=99 is out of range 1-64; using 1"},
      {"[API]\nPinnedPublicKey=sha256//c2hvcnQ=\n", true, 6,
       "[API] PinnedPublicKey=sha256//c2hvcnQ= is not sha256// and the base64 of a SHA-256 digest, as tesmora check "
       "prints it; no key is pinned"},
      {"[Status]\nListen=localhost\n", true, 6,
       "[Status] Listen=localhost is not an address and port such as 127.0.0.1:8787; the status page is off"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    auto loaded = loadText(dir, std::string(kMinimal) + c.tail);
    ASSERT_TRUE(loaded) << loaded.error().text;
    ASSERT_EQ(loaded->Issues.size(), 1u) << loaded->Issues.front().Text;
    EXPECT_EQ(loaded->Issues[0].Error, c.error);
    EXPECT_EQ(loaded->Issues[0].Line, c.line);
    EXPECT_EQ(loaded->Issues[0].Text, c.text);
    EXPECT_EQ(loaded->Warnings, std::vector<std::string>{std::string("Warning: ") + c.text});
  }

  auto quiet = loadText(dir, "base=/srv\n" + std::string(kMinimal) +
                                 "[TaxLabels]\n9=X\n[CharacterMapping]\n@=A\n[Status]\nListen=[::1]:8787\n"
                                 "AllowRemote=no\n[Telemetry]\nEnabled=no\n");
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->Issues.empty()) << quiet->Issues.front().Text;
  EXPECT_EQ(quiet->StatusListen, "[::1]:8787");
}

TEST(LoadConfig, StatusPageAddresses) {
  struct Case {
    const char* listen;
    bool reads;
    const char* host;
    int port;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:8787", true, "127.0.0.1", 8787, true},
      {"127.1.2.3:1", true, "127.1.2.3", 1, true},
      {"localhost:65535", true, "localhost", 65535, true},
      {"[::1]:8787", true, "::1", 8787, true},
      {"0.0.0.0:8787", true, "0.0.0.0", 8787, false},
      {":8787", true, "", 8787, false},
      {"192.168.1.5:80", true, "192.168.1.5", 80, false},
      {"[::]:8787", true, "::", 8787, false},
      {"127.0.0.1.evil:8787", true, "127.0.0.1.evil", 8787, false},
      {"1270.0.0.1:8787", true, "1270.0.0.1", 8787, false},
      {"127.0.0.1", false, "", 0, false},
      {"127.0.0.1:0", false, "", 0, false},
      {"127.0.0.1:65536", false, "", 0, false},
      {"127.0.0.1:87x", false, "", 0, false},
      {"::1:8787", false, "", 0, false},
      {"[::1]8787", false, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    auto a = parseListenAddress(c.listen);
    ASSERT_EQ(a.has_value(), c.reads);
    if (!a) continue;
    EXPECT_EQ(a->Host, c.host);
    EXPECT_EQ(a->Port, c.port);
    EXPECT_EQ(a->loopback(), c.loopback);
    Config cfg;
    cfg.StatusListen = c.listen;
    EXPECT_EQ(statusListenRefusal(cfg).has_value(), !c.loopback);
    cfg.StatusAllowRemote = true;
    EXPECT_FALSE(statusListenRefusal(cfg).has_value());
  }
}

TEST(LoadConfig, TestModeForcesTraining) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  auto c = loadText(dir, std::string(kMinimal) + "[Invoice]\nInvoiceType=Normal\n[Test]\nTestMode=yes\n");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->InvoiceType, "Training");
  EXPECT_NE(err.find(" ⚠️  WARNING: TestMode is enabled but InvoiceType is 'Normal'\n"), std::string::npos) << err;
  EXPECT_NE(err.find("    Automatically overriding to 'Training' to prevent real fiscal invoices\n"), std::string::npos)
      << err;

  ::testing::internal::CaptureStderr();
  c = loadText(dir, std::string(kMinimal) + "[Invoice]\nInvoiceType=Training\n[Test]\nTestMode=yes\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(c);

  // The warning comes before the missing-field error.
  ::testing::internal::CaptureStderr();
  c = loadText(dir, "[Test]\nTestMode=1\n");
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(c);
  EXPECT_NE(err.find("WARNING: TestMode is enabled but InvoiceType is 'Normal'"), std::string::npos);
}

TEST(DefaultConfig, DataDirFollowsHome) {
  const char* saved = std::getenv("HOME");
  std::string keep = saved ? saved : "";
  setenv("HOME", "/home//op/", 1);
  EXPECT_EQ(defaultDataDir(), "/home/op/.tesmora");
  setenv("HOME", "", 1);
  EXPECT_EQ(defaultDataDir(), "/tmp/tesmora");
  unsetenv("HOME");
  EXPECT_EQ(defaultDataDir(), "/tmp/tesmora");
  if (saved) setenv("HOME", keep.c_str(), 1);
}

TEST(DefaultConfig, WrittenFileLoadsWithDefaults) {
  TempDir dir;
  setenv("HOME", dir.path().c_str(), 1);
  std::string path = dir.writeFile("config.ini", std::string(20000, '\x01'));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(createDefaultConfig(path));
  EXPECT_EQ(modeOf(path), 0600u);

  std::string text = dir.readFile("config.ini");
  EXPECT_TRUE(text.starts_with("; Tesmora Configuration\n; Generated: ")) << text.substr(0, 80);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\x01'), std::string::npos);  // nothing of the old content is left
  EXPECT_TRUE(text.ends_with("\nWriteResultMetadata=yes\n"));

  auto c = loadConfig(path);
  ASSERT_TRUE(c) << c.error().text;
  std::string data = dir.path() + "/.tesmora";
  EXPECT_EQ(c->WatchDir, data + "/Inbox");
  EXPECT_EQ(c->ArchiveDir, data + "/Archive");
  EXPECT_EQ(c->ErrorDir, data + "/Error");
  EXPECT_EQ(c->ProcessingDir, data + "/Processing");
  EXPECT_EQ(c->LogFilePath, data + "/Logs/agent.log");
  EXPECT_EQ(c->Endpoint, "http://192.168.1.101:3566/api/invoices");
  EXPECT_EQ(c->BearerToken, "your_bearer_token_here");
  EXPECT_EQ(c->RequestID, "12345");
  expectDefaults(*c);

  // Every setting stands exactly once.
  auto ini = IniFile::parse(text);
  ASSERT_TRUE(ini);
  size_t keys = 0;
  for (const char* s : {"Paths", "API", "Invoice", "Test", "Logging", "Service", "TaxLabels", "TaxRates",
                        "CharacterMapping", "Receipt"}) {
    keys += ini->keyNames(s).size();
  }
  EXPECT_EQ(keys, 4u + 11 + 6 + 3 + 5 + 6 + 3 + 3 + 6 + 5);
  EXPECT_EQ(ini->section("Telemetry"), nullptr);

  // Lines built from the defaults: the wait follows MaxConcurrent, and the
  // explanations after the tax and mapping values stand in their columns.
  for (const char* part : {"\nMaxConcurrent=1\n\n; Minutes a file waits for a device that is away before it goes to "
                           "the error folder (0 = at once)\nDeviceWaitMinutes=60\n\n; File encoding",
                           "\n1=А  ; Nije u PDV 0%\n2=Е  ; PDV 17%\n4=К  ; Bez PDV 0% (export)\n",
                           "\n1=0.00   ; А - Nije u PDV 0%\n2=0.17   ; Е - PDV 17%\n4=0.00   ; К - Bez PDV 0% (export)\n",
                           "\nLBRACE=Š      ; { → Š (S with caron)\nRBRACE=Ž      ; } → Ž (Z with caron)\n"
                           "LBRACKET=Č    ; [ → Č (C with caron)\nRBRACKET=Ć    ; ] → Ć (C with acute)\n"
                           "BACKSLASH=Đ   ; \\ → Đ (D with stroke)\nTILDE=Č       ; ~ → Č (C with caron, alternative)\n",
                           "\nIgnoreFiles=FDIS.INP, BRISA*.INP, ZIZV.INP, Z_KRAJ.INP\n"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
}

TEST(DefaultConfig, HeaderDateAndPathsWithCommentMarks) {
  setenv("TZ", "UTC", 1);
  tzset();
  TimePoint t = TimePoint{} + std::chrono::seconds(1700000000);
  std::string text = defaultConfigText("/srv/a;b", t);
  EXPECT_TRUE(text.starts_with("; Tesmora Configuration\n; Generated: 2023-11-14 22:13:20\n\n[Paths]\n; "));
  // Without a time (the file the package ships): the same file less that line.
  const std::string generated = "; Generated: 2023-11-14 22:13:20\n";
  EXPECT_EQ(defaultConfigText("/srv/a;b", std::nullopt), std::string(text).replace(text.find(generated), generated.size(), ""));
  auto ini = IniFile::parse(text);
  ASSERT_TRUE(ini);
  EXPECT_EQ(ini->get("Paths", "WatchDir"), "/srv/a;b/Inbox");
  EXPECT_EQ(ini->get("Logging", "FilePath"), "/srv/a;b/Logs/agent.log");
}

// The setup wizard's way of saving: default file, three API values set in
// place, the whole file rendered back.
TEST(DefaultConfig, WizardRewriteReadsBack) {
  TempDir dir;
  setenv("HOME", dir.path().c_str(), 1);
  std::string path = dir.file("config.ini");
  ASSERT_TRUE(createDefaultConfig(path));
  auto ini = IniFile::load(path);
  ASSERT_TRUE(ini) << ini.error().text;
  ini->set("API", "Endpoint", "http://127.0.0.1:3566/api/invoices");
  ini->set("API", "BearerToken", "tok;en#1");
  ini->set("API", "PINCode", "");
  ASSERT_TRUE(ini->save(path));
  EXPECT_EQ(modeOf(path), 0600u);

  std::string text = dir.readFile("config.ini");
  EXPECT_NE(text.find("\nBearerToken        = `tok;en#1`\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nPINCode            = \n"), std::string::npos);
  EXPECT_NE(text.find("; Nije u PDV 0%\n1 = А\n"), std::string::npos);
  EXPECT_TRUE(text.starts_with("; Tesmora Configuration\n; Generated: "));
  // No blank line inside a section, and every comment line begins with "; ".
  size_t lineStart = 0;
  bool previousBlank = false;
  while (lineStart < text.size()) {
    size_t end = text.find('\n', lineStart);
    std::string_view line(text.data() + lineStart, end - lineStart);
    if (previousBlank) {
      EXPECT_TRUE(line.starts_with("[")) << line;
    }
    if (line.starts_with(";") || line.starts_with("#")) {
      EXPECT_TRUE(line.starts_with("; ")) << line;
    }
    previousBlank = line.empty();
    lineStart = end + 1;
  }

  auto c = loadConfig(path);
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->Endpoint, "http://127.0.0.1:3566/api/invoices");
  EXPECT_EQ(c->BearerToken, "tok;en#1");
  EXPECT_EQ(c->PINCode, "");
  EXPECT_EQ(c->RequestID, "12345");
  expectDefaults(*c);
}

}  // namespace
