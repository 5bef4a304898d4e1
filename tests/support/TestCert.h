#pragma once
// Certificates for TLS tests, made with OpenSSL's API into a folder: an EC P-256 key and an
// X.509 certificate, self-signed or signed by a test CA.
#include <string>
#include <vector>

namespace testsupport {

struct TestCert {
    std::string CertFile;  // PEM
    std::string KeyFile;   // PEM
};

// Writes <dir>/<name>.pem and <dir>/<name>.key: a certificate for common name cn with the
// subject alternative names names ("DNS:camera.test", "IP:127.0.0.1"), valid from now for a
// day, self-signed when issuer is null, a CA certificate when ca. Empty files on failure.
TestCert MakeTestCert(const std::string& dir, const std::string& name, const std::string& cn,
                      const std::vector<std::string>& names, const TestCert* issuer = nullptr,
                      bool ca = false);

}  // namespace testsupport
