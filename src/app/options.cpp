#include "options.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "app_path.h"
#include "config_file.h"
#include "platform/system_service.h"
#include "protocol_table.h"
#include "status_text.h"

namespace postwick::app {
namespace {

// CLI11's own texts for a bad value run over several lines and name the option in ways
// that vary; a user wants one line that says which option and why.
class BadValue : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

bool digitsOnly(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::uint16_t portFrom(const std::string& option, const std::string& text);

// A port number, or "off" for no listener at all.
std::optional<std::uint16_t> portOrOff(const std::string& option, const std::string& text) {
    if (text == "off") return std::nullopt;
    return portFrom(option, text);
}

std::uint16_t portFrom(const std::string& option, const std::string& text) {
    if (!digitsOnly(text) || text.size() > 5 || std::stoul(text) > 65535)
        throw BadValue(option + ": '" + text + "' is not a port number (0 to 65535)");
    return static_cast<std::uint16_t>(std::stoul(text));
}

std::string portText(const std::optional<std::uint16_t>& port) {
    return port ? std::to_string(*port) : "off";
}

// The port options of the table, their values as given (or their defaults) by option.
class PortOptions {
  public:
    void addOwn(CLI::App& cli) {
        const Options defaults;
        for (const auto& entry : protocols())
            add(cli, entry.port.option, entry.port.help, defaults.*entry.port.setting);
    }
    void addFurther(CLI::App& cli) {
        const Options defaults;
        for (const auto& entry : protocols())
            for (const auto& further : entry.further)
                add(cli, further.option, further.help, (defaults.*further.setting).port);
    }
    // The own ports' mistakes are told before the further ones'.
    void into(Options& options, const CLI::App& cli) const {
        for (const auto& entry : protocols()) options.*entry.port.setting = read(entry.port.option);
        for (const auto& entry : protocols())
            for (const auto& further : entry.further)
                options.*further.setting = {read(further.option),
                                            cli.count("--" + std::string(further.option)) > 0};
    }

  private:
    void add(CLI::App& cli, std::string_view option, std::string_view help,
             const std::optional<std::uint16_t>& port) {
        auto& text = texts_[option] = portText(port);
        cli.add_option("--" + std::string(option), text, std::string(help))
            ->type_name("PORT")
            ->capture_default_str();
    }
    std::optional<std::uint16_t> read(std::string_view option) const {
        return portOrOff("--" + std::string(option), texts_.at(option));
    }

    std::map<std::string_view, std::string> texts_;  // CLI11 writes into them: node-stable
};

// Whole or fractional seconds, from one second to a day. Below a second a client or a
// server could not even answer once on a slow line.
std::chrono::milliseconds secondsFrom(const std::string& option, const std::string& text) {
    std::size_t used = 0;
    double value = 0;
    const bool number = !text.empty() && ((text[0] >= '0' && text[0] <= '9') || text[0] == '.');
    try {
        if (number) value = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (!number || used != text.size() || !(value >= 1) || value > 86400)
        throw BadValue(option + ": '" + text + "' is not a number of seconds from 1 to 86400");
    return std::chrono::milliseconds(static_cast<long long>(value * 1000));
}

// Whether a PEM file holds at least one certificate that OpenSSL can read.
bool holdsCertificate(const std::string& file) {
    BIO* in = BIO_new_file(file.c_str(), "r");
    if (!in) return false;
    X509* certificate = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    const bool found = certificate != nullptr;
    X509_free(certificate);
    BIO_free(in);
    ERR_clear_error();
    return found;
}

// CLI11's own messages ("At Most 1 required but received 2", "1 required TEXT missing")
// as sentences, for whichever option they are about; the option's value kind comes
// from its type name, so an option added later is worded the same way.
std::string sentenceFor(const CLI::ParseError& error, const CLI::App& cli) {
    const std::string text = error.what();
    const auto colon = text.find(": ");
    const std::string head = colon == std::string::npos ? text : text.substr(0, colon);
    const std::string rest = colon == std::string::npos ? "" : text.substr(colon + 2);
    if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
        if (rest.find(' ') != std::string::npos) return "these belong to no option: " + rest;
        return rest.rfind('-', 0) == 0 ? rest + " is not an option of Postwick"
                                       : "'" + rest + "' belongs to no option";
    }
    const CLI::Option* option = cli.get_option_no_throw(head);
    if (!option) return text;
    const std::string name = option->get_name();
    const std::string kind = option->get_type_name();
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error)) {
        if (text.find("At Most") != std::string::npos)
            return name + " is given a value more than once; give it once";
        if (option->get_type_size() == 0) return name + " takes no value";
        return name + " needs a value" + (kind.empty() ? "" : ", a " + kind);
    }
    if (dynamic_cast<const CLI::ValidationError*>(&error) ||
        dynamic_cast<const CLI::ConversionError*>(&error))
        return name + ": " + rest;
    return text;
}

// A count of at least one, digits only.
std::size_t countFrom(const std::string& option, const std::string& text) {
    if (!digitsOnly(text) || text.size() > 7 || std::stoul(text) < 1 || std::stoul(text) > 1000000)
        throw BadValue(option + ": '" + text + "' is not a number from 1 to 1000000");
    return std::stoul(text);
}

// The bits of an IPv6 address that name one client.
unsigned prefixFrom(const std::string& text) {
    if (!digitsOnly(text) || text.size() > 3 || std::stoul(text) > 128)
        throw BadValue("--ipv6-prefix: '" + text + "' is not a prefix length from 0 to 128");
    return static_cast<unsigned>(std::stoul(text));
}

// Event loops: one to a core is what helps; a few hundred only cost memory.
std::size_t threadsFrom(const std::string& text) {
    if (!digitsOnly(text) || text.size() > 3 || std::stoul(text) < 1 || std::stoul(text) > 256)
        throw BadValue("--threads: '" + text + "' is not a number from 1 to 256");
    return std::stoul(text);
}

// What a configuration file adds: arguments to go before the command line's, and the
// lines each option came from, to name them in a mistake.
struct FileSettings {
    std::string file;
    std::vector<std::string> arguments;
    std::map<std::string, std::vector<ConfigLine>> lines;  // by "--name"
};

// These are about one run, or about the file itself.
bool commandLineOnly(const std::string& name) {
    return name == "config" || name == "check-accounts" || name == "help" || name == "version" ||
           name == "authorize" || name == "password-stdin";
}

std::string reasonOf(int error) {
    std::string reason = std::strerror(error);
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
    return reason;
}

// The file's settings for the options the command line does not give. `cli` has parsed
// the command line. A default file that is not there sets nothing.
FileSettings settingsFrom(const CLI::App& cli, const std::filesystem::path& file, bool named) {
    FileSettings settings{file.string(), {}, {}};
    const std::string opener = named ? "--config: " + settings.file : settings.file;
    std::error_code error;
    if (!named && !std::filesystem::exists(file, error)) return settings;
    if (std::filesystem::is_directory(file, error)) throw BadValue(opener + " is a directory");
    std::ifstream in(file);
    if (!in) throw BadValue(opener + " cannot be read: " + reasonOf(errno));

    std::map<std::string, int> firstLine;
    for (const auto& line : configLines(in)) {
        const std::string at = settings.file + ":" + std::to_string(line.number) + ": ";
        const std::string& name = line.name;
        if (name.starts_with("-"))
            throw BadValue(at + "'" + name +
                           "': name the option without --, as in 'pop3-port = 110'");
        if (commandLineOnly(name))
            throw BadValue(at + "'" + name + "' is for the command line, not for this file");
        const CLI::Option* option = name.empty() ? nullptr : cli.get_option_no_throw("--" + name);
        if (!option) throw BadValue(at + "'" + name + "' is not an option of Postwick");
        const bool flag = option->get_expected_max() == 0;
        if (!line.value)
            throw BadValue(at + (flag ? "write '" + name + " = true' or '" + name + " = false'"
                                      : name + " needs a value: '" + name + " = VALUE'"));
        const auto [first, fresh] = firstLine.emplace(name, line.number);
        if (!fresh && option->get_multi_option_policy() != CLI::MultiOptionPolicy::TakeAll)
            throw BadValue(at + name + " is given again (first on line " +
                           std::to_string(first->second) + "); give it once");
        if (flag && *line.value != "true" && *line.value != "false")
            throw BadValue(at + name + ": '" + *line.value + "' is not 'true' or 'false'");
        // The command line's own, whole: a repeatable option given there drops the file's.
        if (cli.count("--" + name) > 0) continue;
        if (flag) {
            if (*line.value == "true") settings.arguments.push_back("--" + name);
        } else if (line.value->empty()) {
            settings.arguments.insert(settings.arguments.end(), {"--" + name, ""});
        } else {
            // Joined, so that a value may begin with '-'.
            settings.arguments.push_back("--" + name + "=" + *line.value);
        }
        settings.lines["--" + name].push_back(line);
    }
    return settings;
}

// A mistake about an option that the file gave is named with the file and line; the
// line of a repeated option is the one whose value the message quotes.
std::string placed(const std::string& message, const FileSettings& settings) {
    if (!message.starts_with("--")) return message;
    const auto found = settings.lines.find(message.substr(0, message.find_first_of(": ")));
    if (found == settings.lines.end()) return message;
    const ConfigLine* line = &found->second.front();
    for (const auto& each : found->second)
        if (message.find("'" + each.value.value_or("") + "'") != std::string::npos) {
            line = &each;
            break;
        }
    return settings.file + ":" + std::to_string(line->number) + ": " + message.substr(2);
}

}  // namespace

ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
    return parseCommandLine(argc, argv, defaultConfigFile());
}

ParsedCommandLine parseCommandLine(int argc, const char* const* argv,
                                   const std::optional<std::filesystem::path>& defaultConfig) {
    std::vector<std::string> names;
    for (const auto& entry : protocols()) names.emplace_back(entry.name);
    CLI::App cli{"Postwick: relays the " + listed(names) +
                 " traffic of a private network's mail programs to the real servers of their "
                 "accounts, dialling the outside line when needed."};
    cli.set_version_flag("--version", std::string(POSTWICK_VERSION));
    // The same options everywhere: on Windows, CLI11 would take a path such as
    // /data/accounts.txt for an option "/data".
    cli.allow_windows_style_options(false);

    Options options;
    PortOptions ports;
    std::string accounts;
    std::vector<std::string> listen, allow;
    std::string peersDir = options.peersDir.string(), pppd = options.pppd.string();

    cli.add_flag("--headless", options.headless,
                 "Run without a window; print the status line once on standard output");
    cli.add_flag("--verbose", options.verbose,
                 "One line on standard error for each conversation event (never a password "
                 "or message content)");
    cli.add_flag("--allow-core-dumps", options.allowCoreDumps,
                 "Let a crash leave a core dump, which may hold passwords; without it the "
                 "process cannot be dumped");
    ports.addOwn(cli);
    cli.add_option("--listen", listen, "Listen on this local address only (repeatable)")
        ->type_name("ADDRESS")
        ->expected(1)
        ->take_all();
    cli.add_option("--accounts", accounts,
                   "The accounts file (default: " + defaultAccountsFile().string() + ")")
        ->type_name("FILE");
    std::string config;
    cli.add_option("--config", config,
                   "Read the settings from FILE first, one 'option = value' a line, the options' "
                   "long names without -- (default: " +
                       (defaultConfig ? defaultConfig->string() + ", when it is there"
                                      : std::string("none outside an install")) +
                       "); the command line wins")
        ->type_name("FILE");
    cli.add_option("--allow", allow,
                   "Also admit clients from this range, e.g. 203.0.113.0/24 (repeatable; "
                   "loopback and private ranges are always admitted)")
        ->type_name("CIDR")
        ->expected(1)
        ->take_all();
    cli.add_option("--peers-dir", peersDir, "Directory whose files name the dial-up entries")
        ->type_name("DIR")
        ->capture_default_str();
    cli.add_option("--pppd", pppd, "The pppd program that dials")
        ->type_name("PROGRAM")
        ->capture_default_str();
    std::string idleTimeout = "600", serverTimeout = "60", dialTimeout = "90";
    cli.add_option("--dial-timeout", dialTimeout,
                   "Seconds a dial may take before pppd is stopped, or NetworkManager's "
                   "activation withdrawn, and the dial fails")
        ->type_name("SECONDS")
        ->capture_default_str();
    std::vector<std::string> tlsCa;
    cli.add_option("--tls-ca", tlsCa,
                   "Also trust the certificates in this PEM file for TLS to mail servers, "
                   "e.g. a private server's own (repeatable)")
        ->type_name("FILE")
        ->expected(1)
        ->take_all();
    std::string tlsCert, tlsKey;
    cli.add_option("--tls-cert", tlsCert,
                   "PEM certificate for the mail programs' TLS (STLS, STARTTLS, the TLS ports), "
                   "its chain after it; read anew when the file changes")
        ->type_name("FILE");
    cli.add_option("--tls-key", tlsKey,
                   "PEM private key of --tls-cert (default: in the certificate's file)")
        ->type_name("FILE");
    ports.addFurther(cli);
    cli.add_flag("--require-tls", options.requireTls,
                 "Clients not on loopback must start TLS before they log in or name a sender");
    cli.add_option("--idle-timeout", idleTimeout,
                   "Seconds a client may stay silent before it names its account")
        ->type_name("SECONDS")
        ->capture_default_str();
    cli.add_option("--server-timeout", serverTimeout,
                   "Seconds a mail server may take to be reached, and to answer until "
                   "the client's identification has been passed on")
        ->type_name("SECONDS")
        ->capture_default_str();

    std::string link = "pppd", dialEntry;
    cli.add_option("--link", link,
                   "What brings the outside link up: pppd (the entries of --peers-dir), "
                   "networkmanager (its mobile broadband, PPPoE and VPN profiles), or auto "
                   "(NetworkManager when it runs and has such profiles, else pppd)")
        ->type_name("BACKEND")
        ->capture_default_str();
    cli.add_option("--dial-entry", dialEntry,
                   "The entry to dial instead of the first (a peers file, or a NetworkManager "
                   "profile of any kind)")
        ->type_name("NAME");

    std::string metricsListen;
    cli.add_option("--metrics-listen", metricsListen,
                   "Serve GET /metrics for Prometheus on ADDRESS:PORT, to the clients --allow "
                   "admits (default: off)")
        ->type_name("ADDRESS:PORT");
    std::vector<std::string> proxyFrom;
    cli.add_option("--proxy-from", proxyFrom,
                   "Connections from this range come through a load balancer and begin with a "
                   "PROXY header (version 1 or 2) naming the real client (repeatable)")
        ->type_name("CIDR")
        ->expected(1)
        ->take_all();
    std::string loginTimeout = "60", stallTimeout = "600", drainTimeout = "20";
    std::string maxUnidentified = "16", maxPerAddress = "256", ipv6Prefix = "64";
    cli.add_option("--login-timeout", loginTimeout,
                   "Seconds a client may take in all to name its account, whatever it sends")
        ->type_name("SECONDS")
        ->capture_default_str();
    cli.add_option("--stall-timeout", stallTimeout,
                   "Seconds a relayed connection may go without a byte either way")
        ->type_name("SECONDS")
        ->capture_default_str();
    cli.add_option("--drain-timeout", drainTimeout,
                   "Headless: seconds the clients that are logged in may take to finish "
                   "after SIGTERM or SIGINT")
        ->type_name("SECONDS")
        ->capture_default_str();
    cli.add_option("--max-unidentified", maxUnidentified,
                   "Connections one client address may hold before they name their account")
        ->type_name("COUNT")
        ->capture_default_str();
    cli.add_option("--max-per-address", maxPerAddress,
                   "Connections one client address may hold in all")
        ->type_name("COUNT")
        ->capture_default_str();
    cli.add_option("--ipv6-prefix", ipv6Prefix,
                   "For both limits above, IPv6 clients are counted by network: the addresses "
                   "that share this many leading bits are one client")
        ->type_name("N")
        ->capture_default_str();
    std::string threads;
    cli.add_option("--threads", threads,
                   "Event-loop threads that carry the connections (default: the cores the "
                   "program may run on, at most 16)")
        ->type_name("N");
    std::string checkAccounts;
    cli.add_option("--check-accounts", checkAccounts,
                   "Show how each line of the accounts file is read (the default one, or "
                   "FILE) and end: exit code 0 when every line can be used, 1 otherwise")
        ->type_name("[FILE]")
        ->expected(0, 1);
    if (platform::installsServices()) {
        cli.add_flag("--install-service", options.installService,
                     "Install the service that runs Postwick with the other options given, "
                     "started on demand, and end");
        cli.add_flag("--uninstall-service", options.uninstallService,
                     "Stop and remove the service, and end");
        cli.add_flag("--service", options.asService,
                     "Run as the service (the service manager starts it so)");
    }

    std::string authorize, authorizeFlow = "auto", oauthTimeout = "20";
    cli.add_option("--authorize", authorize,
                   "Give consent for an OAuth2 account of oauth.txt (beside the accounts "
                   "file) and choose its local password, then end")
        ->type_name("ACCOUNT");
    cli.add_flag("--password-stdin", options.passwordFromStdin,
                 "With --authorize: read the local password from the first line of standard "
                 "input instead of asking twice on the terminal");
    cli.add_option("--authorize-flow", authorizeFlow,
                   "With --authorize: device (a code to enter on any machine), code (a browser "
                   "sent back to this machine, or its address pasted here) or auto (default: "
                   "device where the provider allows it for mail)")
        ->type_name("FLOW");
    cli.add_option("--oauth-timeout", oauthTimeout,
                   "Seconds each request to an OAuth2 provider may take (default 20)")
        ->type_name("SECONDS");

    ParsedCommandLine result;
    FileSettings fromFile;
    try {
        cli.parse(argc, argv);
        const bool named = cli.count("--config") > 0;
        if (named && config.empty()) throw BadValue("--config: the file name is empty");
        const auto file = named ? std::optional<std::filesystem::path>(config) : defaultConfig;
        if (file) fromFile = settingsFrom(cli, *file, named);
        if (!fromFile.arguments.empty()) {
            // Again, the file's settings first and the command line's after them; CLI11
            // takes the arguments last first.
            std::vector<std::string> arguments(fromFile.arguments);
            arguments.insert(arguments.end(), argv + 1, argv + argc);
            std::reverse(arguments.begin(), arguments.end());
            cli.parse(arguments);
        }
        ports.into(options, cli);
        // Files that are not there (yet) are a start-up problem, not a usage error: the
        // service names the package's certificate even where none has been made.
        if (cli.count("--tls-cert")) options.tlsCert = tlsCert;
        if (cli.count("--tls-key")) options.tlsKey = tlsKey;
        if (options.tlsKey && !options.tlsCert)
            throw BadValue("--tls-key: needs --tls-cert, the certificate it belongs to");
        if (options.requireTls && !options.tlsCert)
            throw BadValue("--require-tls: needs --tls-cert, or no client could ever log in");
        options.idleTimeout = secondsFrom("--idle-timeout", idleTimeout);
        options.serverTimeout = secondsFrom("--server-timeout", serverTimeout);
        options.dialTimeout = secondsFrom("--dial-timeout", dialTimeout);
        options.loginTimeout = secondsFrom("--login-timeout", loginTimeout);
        options.stallTimeout = secondsFrom("--stall-timeout", stallTimeout);
        options.drainTimeout = secondsFrom("--drain-timeout", drainTimeout);
        options.maxUnidentified = countFrom("--max-unidentified", maxUnidentified);
        options.maxPerAddress = countFrom("--max-per-address", maxPerAddress);
        options.ipv6Prefix = prefixFrom(ipv6Prefix);
        if (cli.count("--threads")) options.threads = threadsFrom(threads);
        for (const auto& text : listen) {
            std::error_code error;
            options.listen.push_back(asio::ip::make_address(text, error));
            // A name could stand for addresses of other machines, or for none of this
            // one's at boot; the address is what the kernel binds.
            if (error)
                throw BadValue("--listen: '" + text +
                               "' is not an IP address; give one of this machine's addresses, "
                               "such as 127.0.0.1, ::1 or 192.168.1.1");
        }
        for (const auto& text : allow) {
            const auto range = net::parseAddressRange(text);
            if (!range)
                throw BadValue("--allow: '" + text +
                               "' is not an address range such as 192.0.2.0/24 or 2001:db8::/32");
            options.allow.push_back(*range);
        }
        if (!metricsListen.empty()) {
            options.metricsListen = parseMetricsListen(metricsListen);
            if (!options.metricsListen)
                throw BadValue("--metrics-listen: '" + metricsListen +
                               "' is not an address and port such as 127.0.0.1:9154 or [::1]:9154");
        }
        for (const auto& text : proxyFrom) {
            const auto range = net::parseAddressRange(text);
            if (!range)
                throw BadValue("--proxy-from: '" + text +
                               "' is not an address range such as 10.0.0.5/32 or 2001:db8::/64");
            options.proxyFrom.push_back(*range);
        }
        for (const auto& file : tlsCa) {
            std::error_code error;
            if (!std::filesystem::is_regular_file(file, error))
                throw BadValue("--tls-ca: '" + file + "' is not a readable file");
            if (!holdsCertificate(file))
                throw BadValue("--tls-ca: '" + file + "' holds no PEM certificate");
            options.tlsCa.emplace_back(file);
        }
        if (!accounts.empty()) options.accounts = accounts;
        if (cli.count("--accounts") && accounts.empty())
            throw BadValue("--accounts: the file name is empty");
        options.checkAccounts = cli.count("--check-accounts") > 0;
        if (!checkAccounts.empty()) options.checkAccountsFile = checkAccounts;
        if (cli.count("--authorize")) {
            if (authorize.empty()) throw BadValue("--authorize: the account name is empty");
            options.authorize = authorize;
        }
        if (options.passwordFromStdin && !options.authorize)
            throw BadValue("--password-stdin: only with --authorize ACCOUNT");
        if (authorizeFlow != "auto" && authorizeFlow != "device" && authorizeFlow != "code")
            throw BadValue("--authorize-flow: '" + authorizeFlow +
                           "' is not one of auto, device, code");
        options.authorizeFlow = authorizeFlow;
        options.oauthTimeout = secondsFrom("--oauth-timeout", oauthTimeout);
        options.peersDir = peersDir;
        options.pppd = pppd;
        if (link == "pppd") {
            options.link = LinkBackend::pppd;
        } else if (link == "networkmanager") {
            options.link = LinkBackend::networkManager;
        } else if (link == "auto") {
            options.link = LinkBackend::automatic;
        } else {
            throw BadValue("--link: '" + link + "' is not one of pppd, networkmanager, auto");
        }
        if (cli.count("--dial-entry") && dialEntry.empty())
            throw BadValue("--dial-entry: the entry name is empty");
        options.dialEntry = dialEntry;
        result.options = std::move(options);
    } catch (const CLI::CallForHelp&) {
        std::cout << cli.help();
    } catch (const CLI::CallForVersion&) {
        std::cout << "postwick " << POSTWICK_VERSION << '\n';
    } catch (const CLI::ParseError& error) {
        std::cerr << "postwick: " << placed(sentenceFor(error, cli), fromFile) << " (see --help)\n";
        result.exitCode = 2;
    } catch (const BadValue& error) {
        std::cerr << "postwick: " << placed(error.what(), fromFile) << '\n';
        result.exitCode = 2;
    }
    return result;
}

std::optional<MetricsListen> parseMetricsListen(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
    auto host = text.substr(0, colon);
    const auto portText = text.substr(colon + 1);
    // An IPv6 address only in brackets, so that its last group is never taken for the port.
    if (host.starts_with('[') && host.ends_with(']')) {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;
    }
    unsigned port = 0;
    for (const char c : portText) {
        if (c < '0' || c > '9' || port > 65535) return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    std::error_code error;
    const auto address = asio::ip::make_address(std::string(host), error);
    if (error) return std::nullopt;
    return MetricsListen{address, static_cast<std::uint16_t>(port)};
}

}  // namespace postwick::app
