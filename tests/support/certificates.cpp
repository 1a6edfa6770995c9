/*
 * Makes throwaway certificates and public key pins for tests by running the openssl program
 * through a shell. Both functions build a command line and pass it to one helper, which turns a
 * non-zero exit into an exception carrying the output. The pin goes through a temporary DER file
 * beside the certificate, removed once it is hashed.
 */
#include "support/certificates.h"

#include <cstdio>
#include <stdexcept>

namespace tesmora::testing {

namespace {

// Runs a shell command and returns its standard output (standard error
// joined in); throws when it fails.
std::string run(const std::string& command) {
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run: " + command);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command + "\n" + out);
  return out;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

CertificateFiles makeSelfSigned(const std::string& dir, const std::string& name, const std::string& subjectAltName) {
  CertificateFiles files{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + name +
      "' -addext " + quoted("subjectAltName=" + subjectAltName) + " -keyout " + quoted(files.keyFile) + " -out " +
      quoted(files.certFile));
  return files;
}

std::string opensslPin(const std::string& certFile) {
  const std::string der = certFile + ".spki.der";
  // A pipeline's exit status is that of its last program, so run() does not notice when only the
  // first openssl fails.
  run("openssl x509 -in " + quoted(certFile) + " -pubkey -noout | openssl pkey -pubin -outform der -out " +
      quoted(der));
  // The -A option keeps the base64 on one line, which the length check below relies on.
  std::string digest = run("openssl dgst -sha256 -binary " + quoted(der) + " | openssl enc -base64 -A");
  std::remove(der.c_str());
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r')) digest.pop_back();
  // 32 bytes are 44 characters of base64: anything else is a step that failed quietly.
  if (digest.size() != 44) throw std::runtime_error("openssl gave no key digest for " + certFile + ": " + digest);
  return "sha256//" + digest;
}

}  // namespace tesmora::testing
