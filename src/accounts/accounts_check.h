// How Postwick reads each line of an accounts file, for a user checking it: per protocol,
// the server its lookups get from the line or why they get none, the sender, and whether
// the line is a note, an account or passed over. The lookups' own parsers decide.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server_address.h"

namespace postwick::accounts {

struct CheckedServer {
    std::string role;                      // "POP3 server", "SMTP server", "IMAP server"
    std::optional<ServerAddress> address;  // what the lookups get; nullopt: none
    std::string none;                      // why they get none
    std::string aside;                     // when only some of them reach the line
};

struct CheckedLine {
    std::size_t number = 0;  // from 1
    bool note = false;       // never an account, and not like one: it may stay
    bool empty = false;      // the empty line, a note too
    std::string account;
    std::vector<CheckedServer> servers;  // POP3, SMTP, IMAP; none for a line without a tab
    std::optional<std::string> sender;
    std::vector<std::string> extraFields;  // after the IMAP server, as they stand
    std::string passedOver;  // why no lookup gets a server from it; empty when one does
};

// One line, as the lookups read it when no earlier line answers for its names.
CheckedLine checkAccountLine(std::string_view line, std::size_t number);

struct CheckedFile {
    bool readable = false;
    std::string problem;  // why it could not be read
    std::vector<CheckedLine> lines;
};

// Each line, and where an earlier line answers a lookup first, that.
CheckedFile checkAccountsFile(const std::filesystem::path& file);
// The same a line at a time, none kept; false, with `problem` said, when the file cannot
// be read.
bool forEachCheckedLine(const std::filesystem::path& file,
                        const std::function<void(CheckedLine)>& onLine, std::string& problem);

// "pop.example.net port 995, TLS from the first byte"
std::string describeServer(const ServerAddress& server);

// The check's report, a few lines for each line of the file.
std::string describeCheckedLine(const CheckedLine& line);

// What start-up tells of a file it could read: the lines that no lookup uses (the first
// few, then how many more), and a file in which none is an account that can be used.
// None when the file cannot be read: its state is told on its own.
std::vector<std::string> startUpWarnings(const std::filesystem::path& file);

}  // namespace postwick::accounts
