// Certificates for tests of https, made by the openssl program (Debian
// package openssl) into a test's scratch folder. Failures throw
// std::runtime_error with the program's own words.
#pragma once

#include <string>

namespace tesmora::testing {

// A certificate and its private key, both PEM files.
struct CertificateFiles {
  std::string certFile;
  std::string keyFile;
};

// A self-signed certificate (P-256 key, valid for two days) for the names of
// subjectAltName, e.g. "IP:127.0.0.1,DNS:localhost": <dir>/<name>.crt and
// <dir>/<name>.key.
CertificateFiles makeSelfSigned(const std::string& dir, const std::string& name, const std::string& subjectAltName);

// The pin of the certificate's public key as the openssl program computes
// it: "sha256//" and the base64 of the SHA-256 of its DER SubjectPublicKeyInfo.
std::string opensslPin(const std::string& certFile);

}  // namespace tesmora::testing
