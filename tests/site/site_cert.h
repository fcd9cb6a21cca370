// The test site's TLS identity: a self-signed certificate for "localhost" and 127.0.0.1,
// made with OpenSSL's API at start-up and written as PEM files into a folder.
#pragma once

#include <string>

namespace loadprobe::test_site {

struct Certificate {
  std::string cert_file;    // PEM certificate
  std::string key_file;     // PEM private key (ECDSA P-256)
  std::string spki_sha256;  // base64 SHA-256 of the public key (SubjectPublicKeyInfo), the
                            // value Chromium's --ignore-certificate-errors-spki-list takes
};

// Writes cert.pem and key.pem into folder. Throws std::runtime_error on failure.
Certificate MakeSelfSignedCertificate(const std::string& folder);

}  // namespace loadprobe::test_site
