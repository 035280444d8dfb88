// The accounts file under arbitrary contents: every lookup against a plain model of the
// file's rules, the server fields, the line reader, and Base64 both ways.
//
//   input := flags byte, key length byte K, boundary byte B, K bytes of key, file text
//   flags:   bit 0: the file text starts B bytes before the reader's chunk boundary, and
//                   only the line reader is checked
//            bits 4-7: after how many lines a second reading stops
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_directory.h"
#include "accounts/accounts_file.h"
#include "accounts/base64.h"
#include "accounts/file_lines.h"
#include "accounts/server_address.h"

namespace {

using namespace postwick::accounts;

[[noreturn]] void broken(const char* rule) {
    std::fprintf(stderr, "accounts rule broken: %s\n", rule);
    std::fflush(stderr);
    __builtin_trap();
}

void check(bool holds, const char* rule) {
    if (!holds) broken(rule);
}

std::filesystem::path scratchFile;
// One directory over the scratch file for the whole run: each input rewrites the file,
// often with the same size within the same tick of the file clock, and the very next
// lookup must see the new text.
std::vector<std::string> directoryProblems;
const AccountsFile* directory = nullptr;

void removeScratchFile() {
    std::error_code ignored;
    std::filesystem::remove(scratchFile, ignored);
}

void writeFile(std::string_view text) {
    std::FILE* f = std::fopen(scratchFile.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::abort();
    if (std::fclose(f) != 0) std::abort();
}

// --- A model of the file's rules, written plainly from their description.

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = lower(c);
    return out;
}

bool sameNoCase(std::string_view a, std::string_view b) {
    return lowered(a) == lowered(b);
}

// LF, CR LF and a lone CR end a line; a last line without an end counts; a BOM at the
// very start of the file is not part of the first line.
std::vector<std::string> modelLines(std::string_view text, std::vector<std::string> lines = {}) {
    if (lines.empty() && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.push_back(std::move(line));
            line.clear();
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            line += text[i];
        }
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

struct ModelLine {
    std::vector<std::string> fields;  // split at every tab
    std::string sender;               // after the third tab, up to a fourth
};

ModelLine modelSplit(const std::string& line) {
    ModelLine out;
    std::size_t start = 0;
    for (;;) {
        const auto tab = line.find('\t', start);
        if (out.fields.size() == 3)
            out.sender = line.substr(start, tab == std::string::npos ? tab : tab - start);
        if (tab == std::string::npos) {
            out.fields.push_back(line.substr(start));
            return out;
        }
        out.fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

// The first line that has the fields a lookup needs and whose key matches decides.
std::string modelPop(const std::vector<ModelLine>& lines, std::string_view user) {
    for (const auto& l : lines)
        if (l.fields.size() >= 3 && sameNoCase(l.fields[0], user)) return l.fields[1];
    return {};
}

std::string modelSmtpOfSender(const std::vector<ModelLine>& lines, std::string_view sender) {
    for (const auto& l : lines)
        if (l.fields.size() >= 4 && sameNoCase(l.sender, sender)) return lowered(l.fields[2]);
    return {};
}

std::string modelSmtpOfUser(const std::vector<ModelLine>& lines, std::string_view user) {
    for (const auto& l : lines)
        if (l.fields.size() >= 4 && sameNoCase(l.fields[0], user)) return lowered(l.fields[2]);
    return {};
}

std::string modelImap(const std::vector<ModelLine>& lines, std::string_view user) {
    for (const auto& l : lines)
        if (l.fields.size() >= 5 && sameNoCase(l.fields[0], user)) return l.fields[4];
    return {};
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// --- Properties.

void checkBase64(std::string_view bytes) {
    const auto text = Base64Encode(bytes);
    check(text.size() == (bytes.size() + 2) / 3 * 4, "Base64 has four characters per three bytes");
    const auto back = base64Decode(text);
    check(back && *back == bytes, "Base64 decodes what it encoded");
}

void checkBase64Text(std::string_view text) {
    const auto bytes = base64Decode(text);
    if (bytes) check(Base64Encode(*bytes) == text, "only the one canonical text decodes");
}

void checkServerField(std::string_view field, MailProtocol protocol) {
    const auto read = readServerField(field, protocol);
    if (field.empty()) {
        check(!read.address && read.problem.empty(), "an empty field names no server, silently");
        return;
    }
    if (!read.address) {
        check(!read.problem.empty(), "a field that names no server says why");
        return;
    }
    const auto& a = *read.address;
    check(!a.host.empty() && a.port != 0, "a server has a host and a port from 1 to 65535");
    // Written back in the canonical form, the field reads the same.
    if (a.host.find_first_of("[]/") != std::string::npos || a.host.find("://") != std::string::npos)
        return;
    std::string canonical = (a.host.find(':') == std::string::npos ? a.host : "[" + a.host + "]") +
                            ":" + std::to_string(a.port);
    if (a.security != Security::plain) {
        const std::string_view scheme = protocol == MailProtocol::pop3   ? "pop3"
                                        : protocol == MailProtocol::smtp ? "smtp"
                                                                         : "imap";
        canonical = std::string(scheme) +
                    (a.security == Security::implicitTls ? "s" : "+starttls") + "://" + canonical;
    }
    check(readServerField(canonical, protocol).address == a,
          "a server field written back in its canonical form reads the same");
}

void checkLookups(const std::vector<ModelLine>& lines, std::string_view key) {
    check(IsPOP(scratchFile, key) == modelPop(lines, key), "IsPOP finds the first matching line");
    check(IsSMTP(scratchFile, key) == modelSmtpOfSender(lines, key),
          "IsSMTP finds the first line with that sender");
    check(smtpServerOfUser(scratchFile, key) == modelSmtpOfUser(lines, key),
          "the SMTP server of a user is that of the first line with that user");
    check(imapServerOfUser(scratchFile, key) == modelImap(lines, key),
          "the IMAP server of a user is that of the first line with one and that user");
    const auto decoded = base64Decode(trimmed(key));
    check(IsSMTP_ENC(scratchFile, key) == (decoded ? modelSmtpOfUser(lines, *decoded) : ""),
          "IsSMTP_ENC finds the user its Base64 line names");
    check(IsSMTP_ENC(scratchFile, Base64Encode(key) + "\r\n") == modelSmtpOfUser(lines, key),
          "IsSMTP_ENC of an encoded name finds that name");

    auto& problems = directoryProblems;
    problems.clear();
    struct Lookup {
        std::optional<ServerAddress> got;
        std::string field;
        MailProtocol protocol;
    };
    const Lookup lookups[] = {
        {directory->popServer(key), modelPop(lines, key), MailProtocol::pop3},
        {directory->smtpServerForSender(key), modelSmtpOfSender(lines, key), MailProtocol::smtp},
        {directory->smtpServerForLogin(key), decoded ? modelSmtpOfUser(lines, *decoded) : "",
         MailProtocol::smtp},
        {directory->smtpServerForUser(key), modelSmtpOfUser(lines, key), MailProtocol::smtp},
        {directory->imapServer(key), modelImap(lines, key), MailProtocol::imap},
    };
    std::size_t problemsExpected = 0;
    for (const auto& l : lookups) {
        const auto field = readServerField(l.field, l.protocol);
        check(l.got == field.address,
              "a directory lookup is the server field of its line in the file as it is now");
        if (!field.address && !field.problem.empty()) ++problemsExpected;
    }
    check(problems.size() == problemsExpected, "every unusable server field found is reported");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern =
        std::string(dir && *dir ? dir : "/tmp") + "/postwick-fuzz-accounts-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) std::abort();
    ::close(fd);
    scratchFile = pattern;
    std::atexit(removeScratchFile);
    directory = new AccountsFile(
        scratchFile, [](std::string_view problem) { directoryProblems.emplace_back(problem); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t flags = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
    const std::string_view key = rest.substr(0, data[1]);
    const std::string_view fuzzedText = rest.substr(key.size());
    std::string text;
    std::vector<std::string> expectedLines;
    if (flags & 1) {
        // One long line that puts the fuzzed text across the boundary of the first read.
        expectedLines.emplace_back(lineReadChunk - data[2] - 1, '#');
        text = expectedLines.front() + '\n';
    }
    text.append(fuzzedText);
    writeFile(text);
    expectedLines = modelLines(fuzzedText, std::move(expectedLines));
    std::vector<std::string> lines;
    check(forEachLine(scratchFile,
                      [&](std::string_view line) {
                          lines.emplace_back(line);
                          return false;
                      }),
          "a regular file is read to its end");
    check(lines == expectedLines, "the file's lines are cut at LF, CR LF and CR, nothing lost");
    const std::size_t stopAfter = (flags >> 4) + 1;
    std::size_t seen = 0;
    forEachLine(scratchFile, [&](std::string_view line) {
        check(seen < stopAfter && seen < expectedLines.size() && line == expectedLines[seen],
              "the reading stops when asked");
        return ++seen == stopAfter;
    });
    check(seen == std::min(stopAfter, expectedLines.size()), "the reading stops when asked");

    checkBase64(key);
    checkBase64(fuzzedText.substr(0, 3000));
    checkBase64Text(key);
    // The lookups read through the same line reader, so behind the long first line they
    // would only make each run slower.
    if (flags & 1) return 0;

    std::vector<ModelLine> model;
    for (const auto& line : expectedLines) model.push_back(modelSplit(line));

    // The fuzzed key, and the keys the file itself holds, which find something.
    std::vector<std::string> keys = {std::string(key)};
    for (std::size_t i = 0; i < model.size() && keys.size() < 5; ++i) {
        const auto& l = model[i];
        if (l.fields.size() < 2) continue;
        keys.push_back(l.fields[0]);
        if (l.fields.size() >= 4) keys.push_back(l.sender);
    }
    for (const auto& k : keys) checkLookups(model, k);

    for (const auto& l : model) {
        if (l.fields.size() >= 3) checkServerField(l.fields[1], MailProtocol::pop3);
        if (l.fields.size() >= 4) checkServerField(lowered(l.fields[2]), MailProtocol::smtp);
        if (l.fields.size() >= 5) checkServerField(l.fields[4], MailProtocol::imap);
    }
    checkServerField(key, MailProtocol::pop3);
    checkServerField(key, MailProtocol::smtp);
    checkServerField(key, MailProtocol::imap);

    for (std::size_t i = 0; i < expectedLines.size() && i < 8; ++i)
        checkBase64Text(expectedLines[i]);
    return 0;
}
