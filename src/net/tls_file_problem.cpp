#include "tls_file_problem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

namespace postwick::net {
namespace {

std::string lowercaseFirst(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
    return text;
}

// The system's reason when the file cannot be opened and read as a file, with what to
// do; nothing when it can. Asked of the file itself: OpenSSL's errors say "system lib".
std::optional<std::string> unreadable(const std::filesystem::path& file, const char* what) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        struct stat status {};
        if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) error = EISDIR;
        ::close(fd);
    }
    if (error == 0) return std::nullopt;
    std::string text = "cannot be read: " + lowercaseFirst(std::strerror(error));
    if (error == EACCES || error == EPERM) return text + "; let the user postwick runs as read it";
    if (error == ENOENT || error == ENOTDIR || error == EISDIR)
        return text + "; give the path of the " + what + "'s PEM file";
    return text;
}

// The start of the file, enough to hold its PEM markers; empty if it cannot be read.
std::string head(const std::filesystem::path& file) {
    constexpr std::size_t most = 1 << 20;
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text(most, '\0');
    std::size_t size = 0;
    for (ssize_t got; size < most && (got = ::read(fd, text.data() + size, most - size)) > 0;)
        size += std::size_t(got);
    ::close(fd);
    text.resize(size);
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

std::string certificateFileProblem(const std::filesystem::path& certFile) {
    const auto error = takeOpenSslError();
    const auto named = namedAs("--tls-cert", certFile);
    if (const auto why = unreadable(certFile, "certificate")) return named + *why;
    if (head(certFile).find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        return named + "holds no certificate in PEM form (-----BEGIN CERTIFICATE-----)";
    return named + "holds no certificate that can be used (" + error + ")";
}

std::string keyFileProblem(const std::filesystem::path& keyFile, bool keyInCertFile) {
    const auto error = takeOpenSslError();
    const auto named = namedAs(keyInCertFile ? "--tls-cert" : "--tls-key", keyFile);
    if (const auto why = unreadable(keyFile, "key")) return named + *why;
    const auto text = head(keyFile);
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
