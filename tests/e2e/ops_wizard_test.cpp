// "setup" through the real program under a pseudo-terminal. The device
// address is always typed (the fake device on 127.0.0.1, or a closed
// loopback port), so the wizard never tries its default address.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/files.h"
#include "config/config.h"
#include "ops/texts.h"
#include "ops_process.h"
#include "support/fake_device.h"
#include "support/temp_dir.h"

namespace tesmora {
namespace {

using testing::closedPort;
using testing::FakeDevice;
using testing::ProcessResult;
using testing::TempDir;

std::string repeat(const char* s, size_t n) {
  std::string r;
  for (size_t i = 0; i < n; ++i) r += s;
  return r;
}

std::string heading(const std::string& text, size_t chars) { return "\n" + text + "\n" + repeat("─", chars) + "\n"; }

class WizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bin = readFile(TESMORA_BIN);
    ASSERT_TRUE(bin);
    ASSERT_TRUE(makeDirs(t.file("app")));
    ASSERT_TRUE(writeFile(program, *bin, 0755));
    ASSERT_TRUE(makeDirs(t.file("home")));
  }

  ProcessResult setup(const std::string& typed) {
    return testing::runInTerminal({program, "setup"}, {{"HOME", t.file("home")}}, typed, std::chrono::seconds(40));
  }

  // An address that reaches the fake device: the typed text becomes
  // "http://127.0.0.1:PORT/dev:3566/api/invoices", whose device root is the
  // fake device.
  std::string deviceAddress() const { return "127.0.0.1:" + std::to_string(dev.port()) + "/dev"; }

  TempDir t;
  FakeDevice dev;
  const std::string program = t.file("app/tesmora");
  const std::string configPath = t.file("app/config.ini");
};

TEST_F(WizardTest, FullRunSavesWhatWasTyped) {
  const std::string token = "tok;en#1-abcdefgh";
  ProcessResult r = setup("\n\n" + token + "\n" + deviceAddress() + "\n1234\n\n");
  ASSERT_EQ(r.exitCode, 0) << r.out;

  const std::string banner = repeat("═", 64) + "\n";
  const std::string endpoint = "http://" + deviceAddress() + ":3566/api/invoices";
  const std::string expected =
      "\n" + banner + "          Tesmora Agent — Početno podešavanje\n" + banner + "\n" +
      "Dobrodošli! Ovaj čarobnjak će vas voditi kroz osnovnu konfiguraciju.\n" +
      heading("KORAK 1: Pribavljanje Bearer Tokena od Kelto-a", 46) +
      "Za rad agenta potreban vam je Bearer Token od Kelto-a.\n"
      "Ako ga već nemate, pošaljite zahtjev emailom:\n\n"
      "  Primalac:  " + kSupportEmail + "\n"
      "  Naslov:    Zahtjev za Bearer Token\n"
      "  Tekst:\n\n"
      "    Poštovani,\n"
      "    Potreban mi je Bearer Token da bih mogao odraditi\n"
      "    API integraciju.\n"
      "    U prilogu je račun na kom se nalaze potrebni\n"
      "    podaci o klijentu.\n\n"
      "  Prilog:    posljednji fiskalni račun sa vašeg Kelto uređaja\n"
      "             (sadrži podatke o vašoj firmi, npr. kao na\n"
      "             primjeru računa za '" + kExampleCompany + "')\n\n"
      "Pritisnite Enter kada budete imali Bearer Token... " +
      heading("KORAK 2: Unesite Bearer Token", 29) + "Bearer Token: " +
      "  Token ne smije biti prazan. Pokušajte ponovo.\nBearer Token: " +
      heading("KORAK 3: IP adresa Kelto fiskalnog uređaja", 42) +
      "Unesite IP adresu vašeg Kelto uređaja u lokalnoj mreži (port 3566).\n\nIP adresa [192.168.1.101]: " +
      heading("KORAK 4: PIN kod (opciono)", 26) +
      "Ako vaš uređaj ima zaključan sigurnosni element, unesite PIN (4 cifre).\n"
      "Inače ostavite prazno i pritisnite Enter.\n\nPIN kod: " +
      heading("KORAK 5: Provjera konekcije sa Kelto uređajem", 45) + "  Endpoint: " + endpoint +
      "\n  Testiram... ✓ USPJEŠNO  (POS: SIMPOS01)\n" + heading("KORAK 6: Snimanje konfiguracije", 31) +
      "✓ Sačuvano u: " + configPath + "\n" + "\n" + banner + "Podešavanje završeno!\n" + banner + "\n" +
      "Sljedeći koraci:\n"
      "  • Test poziva Kelto API-ja:    tesmora.exe test\n"
      "  • Pokrenite agenta ručno:    tesmora.exe\n"
      "  • Ili kao Windows servis:    tesmora.exe install\n"
      "                                tesmora.exe start\n"
      "  • Dokumentacija:              " + kDocumentationURL + "\n" + "\nPritisnite Enter za izlaz... ";
  // The typed-ahead empty line after Enter at step 1 is the empty token.
  EXPECT_EQ(r.out, expected);

  // The device was asked with the typed token and PIN.
  ASSERT_EQ(dev.countOf("GET", "/api/status"), 1u);
  const auto req = dev.requests().back();
  EXPECT_EQ(req.header("Authorization"), "Bearer " + token);
  EXPECT_EQ(req.header("Pin"), "1234");

  auto cfg = loadConfig(configPath);
  ASSERT_TRUE(cfg) << cfg.error().text;
  EXPECT_EQ(cfg->Endpoint, endpoint);
  EXPECT_EQ(cfg->BearerToken, token);
  EXPECT_EQ(cfg->PINCode, "1234");
  EXPECT_EQ(cfg->WatchDir, t.file("home/.tesmora/Inbox"));
  const std::string text = readFile(configPath).value_or("");
  EXPECT_NE(text.find("BearerToken        = `" + token + "`\n"), std::string::npos) << text;
  struct stat st{};
  ASSERT_EQ(::stat(configPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WizardTest, OverwritePromptAndAFailedConnectionTest) {
  const std::string old = "[API]\nEndpoint=http://127.0.0.1:9/api/invoices\nBearerToken=old\n"
                          "[Telemetry]\nEnabled=no\n";
  for (const char* answer : {"", "n", "ne", "no", "x"}) {
    SCOPED_TRACE(answer);
    ASSERT_TRUE(writeFile(configPath, old, 0644));
    ProcessResult r = setup(std::string(answer) + "\n\n");
    EXPECT_EQ(r.exitCode, 1);  // nothing written
    EXPECT_NE(r.out.find("Dobrodošli! Ovaj čarobnjak će vas voditi kroz osnovnu konfiguraciju.\n\n"
                         "UPOZORENJE: config.ini već postoji (" + configPath + ").\n"
                         "Nastavak će ga prepisati. Nastaviti? (d/n) [n]: Otkazano.\n\nPritisnite Enter"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(readFile(configPath).value_or(""), old);
  }

  // " da " goes on; a device that does not answer still gets its config.
  const std::string address = "127.0.0.1:" + std::to_string(closedPort()) + "/x";
  ProcessResult r = setup(" da \n\nsecret\n" + address + "\n\n\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("  Testiram... ✗ NEUSPJEŠNO\n  Greška: request failed: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n\n  Konfiguracija će biti sačuvana, ali agent neće raditi dok se\n"
                       "  ovo ne ispravi. Provjerite IP adresu i Bearer Token, pa\n"
                       "  pokrenite ponovo:  tesmora.exe setup\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("✓ Sačuvano u: " + configPath + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("Podešavanje završeno!"), std::string::npos);
  auto cfg = loadConfig(configPath);
  ASSERT_TRUE(cfg) << cfg.error().text;
  EXPECT_EQ(cfg->BearerToken, "secret");
  EXPECT_EQ(cfg->PINCode, "");
  struct stat st{};
  ASSERT_EQ(::stat(configPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // was 0644: it holds the token now
}

TEST_F(WizardTest, InputEndingAtTheTokenPromptEndsTheWizard) {
  ProcessResult r = setup("\n\n\x04\n");
  EXPECT_EQ(r.exitCode, 1);  // ended by itself (not killed at the time limit), with nothing written
  EXPECT_NE(r.out.find("Bearer Token:   Token ne smije biti prazan. Pokušajte ponovo.\nBearer Token: "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Setup error: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("KORAK 3"), std::string::npos);
  EXPECT_FALSE(pathExists(configPath));
  EXPECT_EQ(dev.requests().size(), 0u);
}

// Input that ends at the address prompt is nobody answering: the token must
// not go to the default example address. Run without a network, so a
// regression could not reach that address either.
TEST_F(WizardTest, InputEndingAtTheAddressPromptContactsNothing) {
  ProcessResult r = testing::runInTerminal({"/usr/bin/unshare", "-rn", program, "setup"}, {{"HOME", t.file("home")}},
                                           "\n\nsecret-token\n\x04\n", std::chrono::seconds(40));
  EXPECT_EQ(r.exitCode, 1);
  const auto prompt = r.out.find("IP adresa [192.168.1.101]: \n");
  ASSERT_NE(prompt, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Setup error: setup cancelled: input ended before a device address was entered", prompt),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("KORAK 5"), std::string::npos) << r.out;
  EXPECT_FALSE(pathExists(configPath));
}

// A script that runs setup with nothing on its input must not take the
// wizard for done: status 1, no config.ini, nothing sent.
TEST_F(WizardTest, SetupWithNoInputEndsWithStatusOne) {
  for (const std::string input : {"", "\n\n"}) {
    SCOPED_TRACE(::testing::PrintToString(input));
    ProcessResult r = testing::runProcess({program, "setup"}, {{"HOME", t.file("home")}}, input,
                                          std::chrono::seconds(40));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("Setup error: setup cancelled: input ended before a bearer token was entered"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_FALSE(pathExists(configPath));
  }
  EXPECT_EQ(dev.requests().size(), 0u);
}

// A token with control characters, or longer than 4 KB, is asked again.
TEST_F(WizardTest, UnusableTokensAreAskedAgain) {
  const std::string longToken(4097, 'a');
  ProcessResult r = testing::runProcess({program, "setup"}, {{"HOME", t.file("home")}},
                                        "\nbad\x1b[2Jtoken\n" + longToken + "\ngood-token\n" + deviceAddress() + "\n\n",
                                        std::chrono::seconds(40));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Bearer Token:   Token sadrži kontrolne znakove. Pokušajte ponovo.\n"
                       "Bearer Token:   Token je predug (4097 bajtova, najviše 4096). Pokušajte ponovo.\n"
                       "Bearer Token: \n"),
            std::string::npos)
      << r.out;
  auto cfg = loadConfig(configPath);
  ASSERT_TRUE(cfg) << cfg.error().text;
  EXPECT_EQ(cfg->BearerToken, "good-token");
}

// Whatever is typed is read back identically from the written file: the
// reference syntax is not expanded, quotes do not split the value.
TEST_F(WizardTest, TypedValuesReadBackIdentically) {
  const char* tokens[] = {"abc%(Endpoint)sdef", "%(BearerToken)s", "tok\"\"\"en", "\"\"\"x", "a`b\"\"\"c",
                          "x;y#z%(PINCode)s", "'quoted'"};
  for (const char* token : tokens) {
    SCOPED_TRACE(token);
    std::remove(configPath.c_str());
    ProcessResult r = setup(std::string("\n") + token + "\n" + deviceAddress() + "\n%(Endpoint)s\n\n");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    auto cfg = loadConfig(configPath);
    ASSERT_TRUE(cfg) << cfg.error().text << "\n" << readFile(configPath).value_or("");
    EXPECT_EQ(cfg->BearerToken, token) << readFile(configPath).value_or("");
    EXPECT_EQ(cfg->PINCode, "%(Endpoint)s");
    EXPECT_EQ(cfg->Endpoint, "http://" + deviceAddress() + ":3566/api/invoices");
  }
}

}  // namespace
}  // namespace tesmora
