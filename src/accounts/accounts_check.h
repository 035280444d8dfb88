// How Postwick reads each line of an accounts file, for a user checking it: the account,
// its servers with port and TLS form, the sender, or why the line is passed over.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server_address.h"

namespace postwick::accounts {

struct CheckedServer {
    std::string role;  // "POP3 server", "SMTP server", ...
    std::string field;
    std::optional<ServerAddress> address;  // nullopt when the field cannot be used
};

struct CheckedLine {
    std::size_t number = 0;  // from 1
    std::string account;
    std::vector<CheckedServer> servers;
    std::string sender;
    std::vector<std::string> extraFields;  // after the IMAP server, as they stand
    std::string passedOver;                // why the line cannot be used; empty when it can
};

// One line, as the lookups read it.
CheckedLine checkAccountLine(std::string_view line, std::size_t number);

struct CheckedFile {
    bool readable = false;
    std::string problem;  // why it could not be read
    std::vector<CheckedLine> lines;
};

CheckedFile checkAccountsFile(const std::filesystem::path& file);

// "pop.example.net port 995, TLS from the first byte"
std::string describeServer(const ServerAddress& server);

// The check's report, a few lines for each line of the file.
std::string describeCheckedLine(const CheckedLine& line);

}  // namespace postwick::accounts
