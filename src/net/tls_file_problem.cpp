#include "tls_file_problem.h"

#include <openssl/err.h>

#include <cerrno>
#include <cstring>

namespace postwick::net {
namespace {

std::string lowercaseFirst(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
    return text;
}

// The system's reason, with what to do.
std::string unreadable(int error, const char* what) {
    std::string text = "cannot be read: " + lowercaseFirst(std::strerror(error));
    if (error == EACCES || error == EPERM) return text + "; let the user postwick runs as read it";
    if (error == ENOENT || error == ENOTDIR || error == EISDIR)
        return text + "; give the path of the " + what + "'s PEM file";
    return text;
}

// OpenSSL's last error, in its words, and the queue cleared.
std::string takeOpenSslError() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::string namedAs(const char* option, const std::filesystem::path& file) {
    return std::string(option) + " " + file.string() + " ";
}

}  // namespace

std::string unreadFileProblem(const char* option, const std::filesystem::path& file,
                              const accounts::FileText& read, const char* what) {
    switch (read.state) {
        case accounts::FileState::read:
            return {};
        case accounts::FileState::notRegular:
            return namedAs(option, file) + "is not a regular file; give the path of the " + what +
                   "'s PEM file";
        case accounts::FileState::missing:
            return namedAs(option, file) + unreadable(read.error != 0 ? read.error : ENOENT, what);
        default:
            return namedAs(option, file) + unreadable(read.error != 0 ? read.error : EIO, what);
    }
}

std::string certificateFileProblem(const std::filesystem::path& certFile,
                                   const std::string& text) {
    const auto error = takeOpenSslError();
    const auto named = namedAs("--tls-cert", certFile);
    if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        return named + "holds no certificate in PEM form (-----BEGIN CERTIFICATE-----)";
    return named + "holds no certificate that can be used (" + error + ")";
}

std::string keyFileProblem(const std::filesystem::path& keyFile, const std::string& text,
                           bool keyInCertFile) {
    const auto error = takeOpenSslError();
    const auto named = namedAs(keyInCertFile ? "--tls-cert" : "--tls-key", keyFile);
    if (text.find("PRIVATE KEY-----") == std::string::npos)
        return named + (keyInCertFile
                            ? "holds no private key; give the key's file with --tls-key"
                            : "holds no private key in PEM form (-----BEGIN PRIVATE KEY-----)");
    // Nobody would be there to type the passphrase of a service.
    if (text.find("ENCRYPTED") != std::string::npos)
        return named +
               "holds its private key encrypted; give it without a passphrase "
               "(openssl pkey -in " +
               keyFile.string() + " -out KEY-FILE)";
    return named + "holds no private key that can be used (" + error + ")";
}

std::string keyMismatchProblem(const std::filesystem::path& keyFile,
                               const std::filesystem::path& certFile, bool keyInCertFile) {
    ERR_clear_error();
    if (keyInCertFile)
        return namedAs("--tls-cert", certFile) +
               "holds a private key that is not its certificate's; give the right one with "
               "--tls-key";
    return namedAs("--tls-key", keyFile) + "is not the key of the certificate in --tls-cert " +
           certFile.string() + "; give the key that was made with it";
}

}  // namespace postwick::net
