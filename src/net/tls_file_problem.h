// Why the certificate files Postwick shows its clients cannot be used, in words for the
// person who named them: which file, of which option, the system's reason, what to do.
#pragma once

#include <filesystem>
#include <string>

#include "accounts/file_lines.h"

namespace postwick::net {

// Why a file could not be read as it was asked for; empty when it was read.
std::string unreadFileProblem(const char* option, const std::filesystem::path& file,
                              const accounts::FileText& read, const char* what);

// After OpenSSL failed to take a certificate from the text read of --tls-cert; takes its
// errors.
std::string certificateFileProblem(const std::filesystem::path& certFile,
                                   const std::string& text);

// After OpenSSL failed to take a private key from the text read of its file; takes its
// errors. keyInCertFile: no --tls-key was given, so the key was looked for in the
// certificate's file.
std::string keyFileProblem(const std::filesystem::path& keyFile, const std::string& text,
                           bool keyInCertFile);

// The key read is not the one of the certificate.
std::string keyMismatchProblem(const std::filesystem::path& keyFile,
                               const std::filesystem::path& certFile, bool keyInCertFile);

}  // namespace postwick::net
