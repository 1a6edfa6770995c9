// The setup wizard: asks for the token, the device address and the PIN,
// tries them against the device and writes config.ini.
#include "ops/wizard.h"

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/files.h"
#include "common/mask.h"
#include "config/default_config.h"
#include "config/ini.h"
#include "device/pos_client.h"
#include "ops/commands.h"
#include "ops/prompt.h"
#include "ops/texts.h"

namespace tesmora {

namespace {

constexpr const char* kDefaultAddress = "192.168.1.101";

// A token longer than this is a paste gone wrong, not a token.
constexpr size_t kMaxTokenBytes = 4096;

// Why a typed token cannot be used; nothing when it can. Control characters
// would break every request header the agent sends.
std::optional<std::string> tokenProblem(std::string_view token) {
  if (token.size() > kMaxTokenBytes) {
    return fmt::format("  Token je predug ({} bajtova, najviše {}). Pokušajte ponovo.", token.size(), kMaxTokenBytes);
  }
  for (unsigned char c : token) {
    if (c < 0x20 || c == 0x7f) return std::string("  Token sadrži kontrolne znakove. Pokušajte ponovo.");
  }
  return std::nullopt;
}

// An empty line, the heading and a rule exactly as long as it.
void stepHeading(std::string_view heading) {
  sayf("\n{}\n{}\n", heading, repeatText("─", countChars(heading)));
}

void printOpening() {
  say("\n" + bannerRule() + "          Tesmora Agent — Početno podešavanje\n" + bannerRule() + "\n");
  say("Dobrodošli! Ovaj čarobnjak će vas voditi kroz osnovnu konfiguraciju.\n");
}

void printTokenHowTo() {
  stepHeading("KORAK 1: Pribavljanje Bearer Tokena od Kelto-a");
  say("Za rad agenta potreban vam je Bearer Token od Kelto-a.\n"
      "Ako ga već nemate, pošaljite zahtjev emailom:\n"
      "\n");
  sayf("  Primalac:  {}\n", kSupportEmail);
  say("  Naslov:    Zahtjev za Bearer Token\n"
      "  Tekst:\n"
      "\n"
      "    Poštovani,\n"
      "    Potreban mi je Bearer Token da bih mogao odraditi\n"
      "    API integraciju.\n"
      "    U prilogu je račun na kom se nalaze potrebni\n"
      "    podaci o klijentu.\n"
      "\n"
      "  Prilog:    posljednji fiskalni račun sa vašeg Kelto uređaja\n"
      "             (sadrži podatke o vašoj firmi, npr. kao na\n");
  sayf("             primjeru računa za '{}')\n", kExampleCompany);
  say("\n");
}

void printClosing() {
  say("\n" + bannerRule() + "Podešavanje završeno!\n" + bannerRule() + "\n");
  say("Sljedeći koraci:\n"
      "  • Test poziva Kelto API-ja:    tesmora.exe test\n"
      "  • Pokrenite agenta ručno:    tesmora.exe\n"
      "  • Ili kao Windows servis:    tesmora.exe install\n"
      "                                tesmora.exe start\n");
  sayf("  • Dokumentacija:              {}\n", kDocumentationURL);
}

void testConnection(const std::string& endpoint, const std::string& token, const std::string& pin) {
  stepHeading("KORAK 5: Provjera konekcije sa Kelto uređajem");
  sayf("  Endpoint: {}\n", maskUrlUserInfo(endpoint));
  say("  Testiram... ");
  POSClient client(endpoint, token, pin);
  auto status = client.GetStatus();
  if (status) {
    sayf("✓ USPJEŠNO  (POS: {})\n", status->POSID.empty() ? status->SerialNumber : status->POSID);
    return;
  }
  say("✗ NEUSPJEŠNO\n");
  sayf("  Greška: {}\n", status.error().text);
  say("\n"
      "  Konfiguracija će biti sačuvana, ali agent neće raditi dok se\n"
      "  ovo ne ispravi. Provjerite IP adresu i Bearer Token, pa\n"
      "  pokrenite ponovo:  tesmora.exe setup\n");
}

}  // namespace

std::string wizardEndpoint(const std::string& address) {
  return fmt::format("http://{}:3566/api/invoices", address);
}

VoidResult writeWizardConfig(const std::string& configPath, const std::string& endpoint,
                             const std::string& token, const std::string& pin) {
  if (auto r = createDefaultConfig(configPath); !r) return r;
  auto ini = IniFile::load(configPath);
  if (!ini) return fail(ini.error());
  ini->set("API", "Endpoint", endpoint);
  ini->set("API", "BearerToken", token);
  ini->set("API", "PINCode", pin);
  return ini->save(configPath);  // owner-only: the token and PIN are in there now
}

Result<bool> runSetupWizard(const std::string& configPath) {
  printOpening();

  if (pathExists(configPath)) {
    sayf("\nUPOZORENJE: config.ini već postoji ({}).\n", configPath);
    if (!isYes(ask("Nastavak će ga prepisati. Nastaviti? (d/n) [n]: ").text)) {
      say("Otkazano.\n");
      return false;
    }
  }

  printTokenHowTo();
  (void)ask("Pritisnite Enter kada budete imali Bearer Token... ");

  stepHeading("KORAK 2: Unesite Bearer Token");
  std::string token;
  for (;;) {
    Answer a = ask("Bearer Token: ");
    if (!a.text.empty()) {
      if (auto problem = tokenProblem(a.text)) {
        sayf("{}\n", *problem);
        continue;
      }
      token = a.text;
      break;
    }
    if (a.ended) {
      say("\n");
      return fail("setup cancelled: input ended before a bearer token was entered");
    }
    say("  Token ne smije biti prazan. Pokušajte ponovo.\n");
  }

  stepHeading("KORAK 3: IP adresa Kelto fiskalnog uređaja");
  say("Unesite IP adresu vašeg Kelto uređaja u lokalnoj mreži (port 3566).\n\n");
  Answer typed = ask(fmt::format("IP adresa [{}]: ", kDefaultAddress));
  // Only an empty line accepts the default: input that ended is nobody
  // answering, and the token must not go to an address nobody chose.
  if (typed.ended && typed.text.empty()) {
    say("\n");
    return fail("setup cancelled: input ended before a device address was entered");
  }
  std::string address = typed.text.empty() ? std::string(kDefaultAddress) : typed.text;
  const std::string endpoint = wizardEndpoint(address);

  stepHeading("KORAK 4: PIN kod (opciono)");
  say("Ako vaš uređaj ima zaključan sigurnosni element, unesite PIN (4 cifre).\n"
      "Inače ostavite prazno i pritisnite Enter.\n\n");
  const std::string pin = ask("PIN kod: ").text;

  testConnection(endpoint, token, pin);

  stepHeading("KORAK 6: Snimanje konfiguracije");
  if (auto r = writeWizardConfig(configPath, endpoint, token, pin); !r) {
    sayf("✗ Greška pri snimanju: {}\n", r.error().text);
    return fail(r.error());
  }
  sayf("✓ Sačuvano u: {}\n", configPath);

  printClosing();
  return true;
}

}  // namespace tesmora
