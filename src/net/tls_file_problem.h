// Why the certificate files Postwick shows its clients cannot be used, in words for the
// person who named them: which file, of which option, the system's reason, what to do.
#pragma once

#include <filesystem>
#include <string>

namespace postwick::net {

// After OpenSSL failed to read a certificate from --tls-cert; takes its errors.
std::string certificateFileProblem(const std::filesystem::path& certFile);

// After OpenSSL failed to read a private key; takes its errors. keyInCertFile: no
// --tls-key was given, so the key was looked for in the certificate's file.
std::string keyFileProblem(const std::filesystem::path& keyFile, bool keyInCertFile);

// The key read is not the one of the certificate.
std::string keyMismatchProblem(const std::filesystem::path& keyFile,
                               const std::filesystem::path& certFile, bool keyInCertFile);

}  // namespace postwick::net
