/*
 * Checks how the program turns its state and settings into text, paths and options: the status
 * lines, the directories derived from where the program lies, the command line with its config
 * file, the default thread count and the report on an accounts file. The option tests go through
 * the helper parse, which runs the real parser and catches what it prints. Its result is either
 * filled options, or empty options with an exit code that is 2 for a mistake and 0 for help and
 * version. Tests that need files write them to a temporary directory named after the process id
 * and remove it at the end. Many tests walk a table of rows, so a new case is usually one more
 * row.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app_path.h"
#include "app/check_accounts.h"
#include "app/options.h"
#include "app/status_text.h"
#include "net/event_threads.h"
#include "oauth/local_password.h"
#include "oauth/token_store.h"

namespace postwick::app {
namespace {

// On failure the line names only the ports that did not open: with POP3 open on 110 and SMTP
// closed on 25 it says "port 25 in use" and leaves 110 out. When both fail, or both are open, they
// are joined with a slash in the order of the list passed in.
TEST(StatusText, namesWhichListenerIsDown) {
    struct Case {
        bool pop3, smtp;
        std::uint16_t pop3Port, smtpPort;
        const char* text;
    };
    // The rows on 1110 and 2525 show that the numbers come from the ports given and are not fixed
    // to 110 and 25.
    const Case cases[] = {
        {true, true, 110, 25, "Status: OK (listening on port 110/25)"},
        {true, false, 110, 25, "Status: ERROR - port 25 in use"},
        {false, true, 110, 25, "Status: ERROR - port 110 in use"},
        {false, false, 110, 25, "Status: ERROR - port 110/25 in use"},
        {true, true, 1110, 2525, "Status: OK (listening on port 1110/2525)"},
        {false, true, 1110, 2525, "Status: ERROR - port 1110 in use"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(statusText({{"POP3", c.pop3Port, c.pop3}, {"SMTP", c.smtpPort, c.smtp}}), c.text);
}

// A port switched off leaves the other alone in the line; with both off the line says so.
TEST(StatusText, aPortSwitchedOffIsLeftOut) {
    // An empty port means switched off, while a number with false means it was asked for and did
    // not open. Both carry false in the last field, so only the port tells them apart: an off POP3
    // is no error, but 110 with false is.
    const struct {
        std::vector<StatusPort> ports;
        const char* text;
    } cases[] = {
        {{{"POP3", std::nullopt, false}, {"SMTP", 25, true}}, "Status: OK (listening on port 25)"},
        {{{"POP3", 110, false}, {"SMTP", std::nullopt, false}}, "Status: ERROR - port 110 in use"},
        {{{"POP3", std::nullopt, false}, {"SMTP", std::nullopt, false}},
         "Status: OK (POP3 and SMTP ports off)"},
    };
    for (const auto& c : cases) EXPECT_EQ(statusText(c.ports), c.text);
}

TEST(StatusText, furtherListenersOnOneLineWithTheirProblems) {
    EXPECT_EQ(alsoListeningText({}), "");
    // An empty third field means the listener is open; text in it is the reason it is not, which
    // this line shows in brackets after the port.
    EXPECT_EQ(alsoListeningText({{"pop3s", 995, ""}, {"smtps", 465, ""}, {"submission", 587, ""}}),
              "Also listening: pop3s 995, smtps 465, submission 587");
    EXPECT_EQ(alsoListeningText({{"smtps", 465, "the port is in use by another program"},
                                 {"submission", 40001, ""}}),
              "Also listening: smtps 465 (not open: the port is in use by another program), "
              "submission 40001");
}

// The window's and the tooltip's line: those open and those not, the reasons told apart
// as problems; a port not open shows the one asked for, never a bound 0.
TEST(StatusText, otherPortsForPeopleSayWhichAreNotOpen) {
    // This form drops the reason: neither this text nor "TLS needs a certificate" turns up in the
    // expected lines, only the name and port under "Not open". A half with no entries is left out
    // along with its line break.
    const std::string inUse = "the port is in use by another program";
    const struct {
        std::vector<FurtherListener> listeners;
        const char* text;
    } cases[] = {
        {{}, ""},
        {{{"imap", 143, ""}, {"pop3s", 995, ""}}, "Also listening: imap 143, pop3s 995."},
        {{{"imap", 143, inUse}, {"pop3s", 995, ""}, {"imaps", 993, "TLS needs a certificate"}},
         "Also listening: pop3s 995.\nNot open: imap 143, imaps 993."},
        {{{"imap", 143, inUse}}, "Not open: imap 143."},
    };
    for (const auto& c : cases) EXPECT_EQ(otherPortsText(c.listeners), c.text);
}

TEST(AppPath, alwaysEndsInExactlyOneSlash) {
    EXPECT_EQ(appPathOf("/usr/local/bin/postwick"), "/usr/local/bin/");
    EXPECT_EQ(appPathOf("/postwick"), "/");
    // Without a slash in the program's name the result is the current directory, written with its
    // slash so that a file name can be appended directly, as the accounts test below does with
    // appPath().
    EXPECT_EQ(appPathOf("postwick"), "./");
    // Where the test program lies differs from machine to machine, so only the last character can
    // be compared.
    EXPECT_EQ(appPath().back(), '/');
}

// Installed is a program in the bin directory of a prefix; its build folder, or any other
// place it was copied to, keeps the files beside it.
TEST(AppPath, installedUnderAPrefixOnlyInItsBinDirectory) {
    struct Case {
        const char* directory;
        const char* build;
        std::optional<std::filesystem::path> prefix;
    };
    // The build folder is ruled out first in effect: a directory equal to it has no prefix, with
    // or without a slash at its end and even when it is named bin. Otherwise a last part of bin is
    // cut off, so /usr/local/bin/ gives /usr/local and /bin/ gives the root, and /tmp/trial/ gives
    // nothing.
    const Case cases[] = {
        {"/usr/bin/", "/home/ann/postwick/build", "/usr"},
        {"/usr/local/bin/", "/home/ann/postwick/build", "/usr/local"},
        {"/opt/postwick/bin/", "/home/ann/postwick/build", "/opt/postwick"},
        {"/home/ann/postwick/build/", "/home/ann/postwick/build", std::nullopt},
        {"/home/ann/postwick/build/", "/home/ann/postwick/build/", std::nullopt},
        {"/tmp/trial/", "/home/ann/postwick/build", std::nullopt},
        {"/bin/", "/home/ann/postwick/build", "/"},
        // A build folder that happens to be called bin is still the build folder.
        {"/home/ann/postwick/bin/", "/home/ann/postwick/bin", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(installPrefixOf(c.directory, c.build, "bin"), c.prefix) << c.directory;
}

// The system prefixes are matched whole, not by how they begin: /usr/local goes to /etc, but
// /usr/local/stow, which lies below it, keeps its configuration under itself.
TEST(AppPath, aSystemPrefixIsConfiguredInEtcAnOwnPrefixUnderItself) {
    EXPECT_EQ(configDirectoryOf("/usr"), "/etc/postwick");
    EXPECT_EQ(configDirectoryOf("/usr/local"), "/etc/postwick");
    EXPECT_EQ(configDirectoryOf("/"), "/etc/postwick");
    EXPECT_EQ(configDirectoryOf("/opt/postwick"), "/opt/postwick/etc/postwick");
    EXPECT_EQ(configDirectoryOf("/usr/local/stow"), "/usr/local/stow/etc/postwick");
}

TEST(AppPath, theBuildFolderReadsTheAccountsBesideItAndNoConfigFile) {
    // These tests run from the build tree, as a program started there does.
    EXPECT_EQ(defaultAccountsFile(), std::filesystem::path(appPath() + "accounts.txt"));
    EXPECT_FALSE(defaultConfigFile());
}

// Runs the parser as the shell would and returns its result. What it prints on either stream lands
// in errors, which is overwritten on each call and so is empty after a silent one. args holds bare
// pointers, so strings whose c_str() is passed must outlive the call; the vector itself is a copy,
// and the insert below leaves the caller's table row as it was.
ParsedCommandLine parse(std::vector<const char*> args, std::string* errors = nullptr,
                        const std::optional<std::filesystem::path>& defaultConfig = {}) {
    // By convention the first argument is the program's name, so the options under test begin at
    // the second.
    args.insert(args.begin(), "postwick");
    std::ostringstream captured;
    // Both streams write to the same buffer, so tests look for help on standard output and for
    // mistakes on standard error in the same way.
    auto* old = std::cerr.rdbuf(captured.rdbuf());
    auto* oldOut = std::cout.rdbuf(captured.rdbuf());
    auto parsed = parseCommandLine(static_cast<int>(args.size()), args.data(), defaultConfig);
    // The old buffers must be back before this function returns: captured is destroyed then, and
    // the global streams would be left pointing into it.
    std::cerr.rdbuf(old);
    std::cout.rdbuf(oldOut);
    if (errors) *errors = captured.str();
    return parsed;
}

TEST(CommandLine, defaultsAreThoseOfThePlainProgram) {
    const auto parsed = parse({});
    ASSERT_TRUE(parsed.options);
    EXPECT_FALSE(parsed.options->headless);
    EXPECT_FALSE(parsed.options->verbose);
    EXPECT_EQ(parsed.options->pop3Port, 110);
    EXPECT_EQ(parsed.options->smtpPort, 25);
    EXPECT_EQ(parsed.options->imapPort, std::optional<std::uint16_t>(143));
    EXPECT_TRUE(parsed.options->listen.empty());
    EXPECT_FALSE(parsed.options->accounts);
    EXPECT_TRUE(parsed.options->allow.empty());
    // TLS towards clients is off, and its ports wait for a certificate.
    EXPECT_FALSE(parsed.options->tlsCert);
    EXPECT_FALSE(parsed.options->requireTls);
    // These ports have a number even when nobody asked for them; given tells a default from a
    // choice. Here all four are unasked for but still hold their usual numbers, checked below.
    for (const auto& choice : {parsed.options->pop3sPort, parsed.options->smtpsPort,
                               parsed.options->submissionPort, parsed.options->imapsPort})
        EXPECT_FALSE(choice.given);
    EXPECT_EQ(parsed.options->pop3sPort.port, 995);
    EXPECT_EQ(parsed.options->smtpsPort.port, 465);
    EXPECT_EQ(parsed.options->submissionPort.port, 587);
    EXPECT_EQ(parsed.options->imapsPort.port, 993);
    EXPECT_EQ(parsed.options->threads, 0u);  // as many as the cores it may use
}

TEST(CommandLine, metricsListenIsOffUnlessGivenAnAddressAndPort) {
    const auto defaults = parse({});
    ASSERT_TRUE(defaults.options);
    EXPECT_FALSE(defaults.options->metricsListen);
    struct Case {
        const char* text;
        const char* address;  // nullptr: refused
        std::uint16_t port;
    };
    // The address must be a literal and the port 1 to 65535. An IPv6 address needs brackets, since
    // in ::1:9154 nothing shows where the address ends. 65536 is just past the range, and
    // 99999999999 does not fit 32 bits either, so a parser that wrapped around would be caught.
    for (const auto& c : {Case{"127.0.0.1:9154", "127.0.0.1", 9154}, Case{"[::1]:1", "::1", 1},
                          Case{"0.0.0.0:65535", "0.0.0.0", 65535}, Case{"::1:9154", nullptr, 0},
                          Case{"127.0.0.1", nullptr, 0}, Case{"127.0.0.1:", nullptr, 0},
                          Case{"127.0.0.1:0", nullptr, 0}, Case{"127.0.0.1:65536", nullptr, 0},
                          Case{"127.0.0.1:99999999999", nullptr, 0},
                          Case{"localhost:9154", nullptr, 0}, Case{"127.0.0.1:91a", nullptr, 0}}) {
        SCOPED_TRACE(c.text);
        std::string errors;
        const auto parsed = parse({"--metrics-listen", c.text}, &errors);
        // A refused row has no options to look at, so it ends here, before the checks that
        // dereference them.
        if (!c.address) {
            EXPECT_FALSE(parsed.options);
            EXPECT_EQ(parsed.exitCode, 2);
            EXPECT_NE(errors.find("--metrics-listen"), std::string::npos) << errors;
            continue;
        }
        ASSERT_TRUE(parsed.options) << errors;
        ASSERT_TRUE(parsed.options->metricsListen);
        // Addresses are compared as values, not as text, so "[::1]:1" must have lost its brackets
        // to equal ::1.
        EXPECT_EQ(parsed.options->metricsListen->address, asio::ip::make_address(c.address));
        EXPECT_EQ(parsed.options->metricsListen->port, c.port);
    }
}

TEST(CommandLine, ipv6PrefixFromZeroToAllBits) {
    const auto defaults = parse({});
    ASSERT_TRUE(defaults.options);
    EXPECT_EQ(defaults.options->ipv6Prefix, 64u);
    // Both ends of the range are taken: 0 and 128 pass here, while 129 and -1 are refused in the
    // table of bad values.
    for (const char* prefix : {"0", "48", "128"}) {
        const auto parsed = parse({"--ipv6-prefix", prefix});
        ASSERT_TRUE(parsed.options) << prefix;
        EXPECT_EQ(parsed.options->ipv6Prefix, std::stoul(prefix));
    }
}

TEST(CommandLine, threadsFromOneUp) {
    // 1 and 256 are the bounds; 0 and 257 stand among the bad values. The 0 that the defaults test
    // sees can therefore only mean that the option was not given.
    for (const char* count : {"1", "4", "256"}) {
        const auto parsed = parse({"--threads", count});
        ASSERT_TRUE(parsed.options) << count;
        EXPECT_EQ(parsed.options->threads, std::stoul(count));
    }
}

// The default: the cores of the affinity mask, which a service manager or taskset may
// have narrowed below what the machine has.
TEST(EventThreads, theDefaultFollowsTheAffinityMaskUpToTheBound) {
    cpu_set_t mask;
    // A process id of 0 stands for the calling thread, so this is the mask the test itself runs
    // under.
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    const auto allowed = static_cast<std::size_t>(CPU_COUNT(&mask));
    // cpu_set_t has room for 1024 cores, so a bound of 1024 cannot cut the count and the result
    // must be the plain size of the mask.
    EXPECT_EQ(net::EventThreads::usableCores(1024), allowed);
    EXPECT_EQ(net::EventThreads::usableCores(1), 1u);
    // Without an argument the bound is 16: a mask of 4 cores gives 4, one of 32 gives 16.
    EXPECT_EQ(net::EventThreads::usableCores(), std::min<std::size_t>(allowed, 16));

    // Narrowed to one core, as `taskset -c 0` would.
    std::thread narrowed([&] {
        // The narrowing happens in a thread of its own because sched_setaffinity with 0 changes
        // only the calling thread. The mask ends with that thread, and later tests keep the full
        // set of cores.
        cpu_set_t one;
        CPU_ZERO(&one);
        // Takes the first core that is allowed, not simply core 0, which may lie outside the mask;
        // asking for a core the process may not use would make the call below fail.
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &mask)) {
                CPU_SET(cpu, &one);
                break;
            }
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        EXPECT_EQ(net::EventThreads::usableCores(), 1u);
    });
    // The lambda reads mask by reference, so the thread must end before the test does; a
    // std::thread destroyed while still joinable would also terminate the program.
    narrowed.join();
}

TEST(CommandLine, tlsOptionsAndPortsThatAreOff) {
    // It is a program and no certificate, yet the parser accepts it for both options. Unlike
    // --tls-ca, tested further down, a wrong content is not noticed at this stage.
    const char* self = "/proc/self/exe";  // a file that is there
    const auto parsed =
        parse({"--tls-cert", self, "--tls-key", self, "--require-tls", "--pop3s-port", "0",
               "--smtps-port", "off", "--pop3-port", "off", "--imaps-port", "off"});
    ASSERT_TRUE(parsed.options);
    const auto& o = *parsed.options;
    EXPECT_EQ(o.tlsCert, self);
    EXPECT_EQ(o.tlsKey, self);
    EXPECT_TRUE(o.requireTls);
    // 0 and off differ: 0 stays a number in the option, off leaves the port empty. Both count as
    // given, whereas --submission-port, not named at all, does not.
    EXPECT_EQ(o.pop3sPort.port, 0);
    EXPECT_TRUE(o.pop3sPort.given);
    EXPECT_FALSE(o.smtpsPort.port);
    EXPECT_FALSE(o.submissionPort.given);
    EXPECT_FALSE(o.pop3Port);
    EXPECT_EQ(o.smtpPort, 25);
    EXPECT_FALSE(o.imapsPort.port);
    EXPECT_TRUE(o.imapsPort.given);
}

TEST(CommandLine, takesEveryOption) {
    // --listen and --allow may be repeated, and their values are kept in the order given. Timeouts
    // are seconds with an optional fraction: 1.5 becomes 1500 milliseconds.
    const auto parsed = parse({"--headless",       "--verbose",
                               "--pop3-port",      "1110",
                               "--smtp-port",      "0",
                               "--imap-port",      "1143",
                               "--listen",         "127.0.0.1",
                               "--listen",         "::1",
                               "--accounts",       "/etc/postwick/accounts.txt",
                               "--allow",          "203.0.113.0/24",
                               "--allow",          "2001:db8::/32",
                               "--peers-dir",      "/tmp/peers",
                               "--pppd",           "/opt/pppd",
                               "--idle-timeout",   "1.5",
                               "--server-timeout", "30",
                               "--dial-timeout",   "45"});
    ASSERT_TRUE(parsed.options);
    const auto& o = *parsed.options;
    EXPECT_TRUE(o.headless);
    EXPECT_TRUE(o.verbose);
    EXPECT_EQ(o.pop3Port, 1110);
    EXPECT_EQ(o.smtpPort, 0);
    EXPECT_EQ(o.imapPort, std::optional<std::uint16_t>(1143));
    ASSERT_EQ(o.listen.size(), 2u);
    EXPECT_EQ(o.listen[1].to_string(), "::1");
    EXPECT_EQ(o.accounts, "/etc/postwick/accounts.txt");
    ASSERT_EQ(o.allow.size(), 2u);
    EXPECT_EQ(o.allow[0].prefixLength, 24u);
    EXPECT_EQ(o.peersDir, "/tmp/peers");
    EXPECT_EQ(o.pppd, "/opt/pppd");
    EXPECT_EQ(o.idleTimeout, std::chrono::milliseconds(1500));
    EXPECT_EQ(o.serverTimeout, std::chrono::seconds(30));
    EXPECT_EQ(o.dialTimeout, std::chrono::seconds(45));
}

TEST(CommandLine, authorizeTakesItsAccountFlowAndTimeout) {
    // --password-stdin and --authorize-flow go with --authorize; the table of bad values shows
    // that --password-stdin alone is refused.
    const auto parsed = parse({"--authorize", "alice", "--password-stdin", "--authorize-flow",
                               "code", "--oauth-timeout", "5"});
    ASSERT_TRUE(parsed.options);
    EXPECT_EQ(parsed.options->authorize, "alice");
    EXPECT_TRUE(parsed.options->passwordFromStdin);
    EXPECT_EQ(parsed.options->authorizeFlow, "code");
    EXPECT_EQ(parsed.options->oauthTimeout, std::chrono::seconds(5));
    const auto plain = parse({});
    ASSERT_TRUE(plain.options);
    EXPECT_FALSE(plain.options->authorize);
    EXPECT_EQ(plain.options->oauthTimeout, std::chrono::seconds(20));
}

TEST(CommandLine, aBadValueGetsOneLineNamingTheOptionAndExitCode2) {
    struct Case {
        std::vector<const char*> args;
        const char* named;
    };
    const Case cases[] = {
        {{"--pop3-port", "65536"}, "--pop3-port"},
        {{"--pop3-port", "-1"}, "--pop3-port"},
        {{"--smtp-port", "25x"}, "--smtp-port"},
        {{"--smtp-port", ""}, "--smtp-port"},
        {{"--imap-port", "Off"}, "--imap-port"},
        {{"--imap-port", "70000"}, "--imap-port"},
        {{"--listen", "localhost"}, "--listen"},
        {{"--allow", "10.0.0.0/33"}, "--allow"},
        {{"--allow", "10.1.0.0/8"}, "--allow"},
        {{"--accounts", ""}, "--accounts"},
        {{"--pop3-port"}, "--pop3-port"},
        {{"--idle-timeout", "0"}, "--idle-timeout"},
        {{"--idle-timeout", "0.5"}, "--idle-timeout"},
        {{"--dial-timeout", "0.999"}, "--dial-timeout"},
        {{"--server-timeout", " 5"}, "--server-timeout"},
        {{"--server-timeout", "soon"}, "--server-timeout"},
        {{"--pop3-port", " 110"}, "--pop3-port"},
        {{"--smtp-port", "25 "}, "--smtp-port"},
        {{"--smtp-port", "+25"}, "--smtp-port"},
        {{"--pop3-port", "1", "--pop3-port", "2"}, "--pop3-port"},
        {{"--listen"}, "--listen"},
        {{"--no-such-option"}, "--no-such-option"},
        {{"stray"}, "stray"},
        {{"--pop3s-port", "of"}, "--pop3s-port"},
        {{"--submission-port", "99999"}, "--submission-port"},
        {{"--imaps-port", "993s"}, "--imaps-port"},
        {{"--tls-key", "/proc/self/exe"}, "--tls-key"},  // without a certificate
        {{"--require-tls"}, "--require-tls"},            // without a certificate
        {{"--threads", "0"}, "--threads"},
        {{"--threads", "257"}, "--threads"},
        {{"--threads", "four"}, "--threads"},
        {{"--threads", "-4"}, "--threads"},
        {{"--ipv6-prefix", "129"}, "--ipv6-prefix"},
        {{"--ipv6-prefix", "/64"}, "--ipv6-prefix"},
        {{"--ipv6-prefix", "-1"}, "--ipv6-prefix"},
        {{"--ipv6-prefix", ""}, "--ipv6-prefix"},
        {{"--authorize", ""}, "--authorize"},
        {{"--password-stdin"}, "--password-stdin"},  // without --authorize
        {{"--authorize", "alice", "--authorize-flow", "browser"}, "--authorize-flow"},
        {{"--oauth-timeout", "0"}, "--oauth-timeout"},
    };
    for (const auto& c : cases) {
        std::string errors;
        const auto parsed = parse(c.args, &errors);
        EXPECT_FALSE(parsed.options) << c.named;
        EXPECT_EQ(parsed.exitCode, 2) << c.named;
        EXPECT_NE(errors.find(c.named), std::string::npos) << errors;
        // Exactly one line break means a single line of output, with no usage text after it.
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        // Sentences, not CLI11's own counting.
        for (const char* jargon : {"required", "At Most", "At least", "TEXT", "received"})
            EXPECT_EQ(errors.find(jargon), std::string::npos) << errors;
    }
}

TEST(CommandLine, aHostNameToListenOnIsAnsweredWithWhatToGiveInstead) {
    std::string errors;
    const auto parsed = parse({"--listen", "localhost"}, &errors);
    EXPECT_EQ(parsed.exitCode, 2);
    // The whole message is compared here, so a change to its wording must be made in this test as
    // well.
    EXPECT_EQ(errors,
              "postwick: --listen: 'localhost' is not an IP address; give one of this machine's "
              "addresses, such as 127.0.0.1, ::1 or 192.168.1.1\n");
}

TEST(CommandLine, theImapPortMayBeOff) {
    const auto parsed = parse({"--imap-port", "off"});
    ASSERT_TRUE(parsed.options);
    EXPECT_EQ(parsed.options->imapPort, std::nullopt);
}

TEST(CommandLine, linkAndDialEntryChooseWhatIsDialled) {
    const auto defaults = parse({});
    ASSERT_TRUE(defaults.options);
    EXPECT_EQ(defaults.options->link, LinkBackend::pppd);
    EXPECT_EQ(defaults.options->dialEntry, "");

    // The words are matched exactly. The bad rows below include "NetworkManager", which differs
    // from the accepted word only in its capitals.
    const std::pair<const char*, LinkBackend> links[] = {
        {"pppd", LinkBackend::pppd},
        {"networkmanager", LinkBackend::networkManager},
        {"auto", LinkBackend::automatic}};
    for (const auto& [text, expected] : links) {
        // The entry's name contains blanks but arrives as one argument, and must come through
        // unchanged.
        const auto parsed = parse({"--link", text, "--dial-entry", "Mobile broadband 2"});
        ASSERT_TRUE(parsed.options) << text;
        EXPECT_EQ(parsed.options->link, expected) << text;
        EXPECT_EQ(parsed.options->dialEntry, "Mobile broadband 2");
    }

    // An empty --dial-entry is refused although the default is also empty, so an empty value can
    // only mean that none was given. Each row needs at least two parts, as args[0] and args[1] are
    // both read below.
    for (const auto& args : std::vector<std::vector<const char*>>{
             {"--link", "NetworkManager"}, {"--link", ""}, {"--dial-entry", ""}}) {
        std::string errors;
        const auto parsed = parse(args, &errors);
        EXPECT_FALSE(parsed.options) << args[1];
        EXPECT_EQ(parsed.exitCode, 2);
        EXPECT_NE(errors.find(args[0]), std::string::npos) << errors;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    }
}

TEST(CommandLine, aTrustedCaFileMustHoldACertificate) {
    // The process id in the name keeps test programs running at the same time out of each other's
    // directory.
    const auto place =
        std::filesystem::temp_directory_path() / ("postwick-options-" + std::to_string(::getpid()));
    std::filesystem::create_directories(place);
    const auto empty = (place / "empty.pem").string();
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the parser opens the file.
    std::ofstream(empty) << "not a certificate\n";
    std::string errors;
    const auto parsed = parse({"--tls-ca", empty.c_str()}, &errors);
    EXPECT_FALSE(parsed.options);
    EXPECT_EQ(parsed.exitCode, 2);
    EXPECT_EQ(errors, "postwick: --tls-ca: '" + empty + "' holds no PEM certificate\n");
    std::filesystem::remove_all(place);
}

TEST(CommandLine, helpNamesTheKindOfEachValue) {
    std::string out;
    parse({"--help"}, &out);
    // Each option must be followed by the kind of value it takes. TEXT is the word CLI11 shows for
    // a string by default, so finding it below would mean an option was added without a kind of
    // its own.
    for (const char* shown : {"--pop3-port PORT", "--smtp-port PORT", "--imap-port PORT",
                              "--listen ADDRESS", "--accounts FILE", "--allow CIDR",
                              "--tls-ca FILE", "--idle-timeout SECONDS", "--dial-timeout SECONDS",
                              "--server-timeout SECONDS", "--peers-dir DIR", "--imaps-port PORT"})
        EXPECT_NE(out.find(shown), std::string::npos) << shown << "\n" << out;
    EXPECT_EQ(out.find("TEXT"), std::string::npos) << out;
}

TEST(CommandLine, helpSaysWhatADialTimeoutStopsOverEitherLink) {
    std::string out;
    parse({"--help"}, &out);
    const auto at = out.find("--dial-timeout");
    ASSERT_NE(at, std::string::npos) << out;
    // Cuts from the first mention of the option to the end of that line. Both names must therefore
    // stand on the same line as the option; a description wrapped onto the next line would fail.
    const std::string entry = out.substr(at, out.find('\n', at) - at);
    for (const char* link : {"pppd", "NetworkManager"})
        EXPECT_NE(entry.find(link), std::string::npos) << entry;
}

TEST(CommandLine, helpAndVersionEndAtOnceWithSuccess) {
    for (const char* flag : {"--help", "--version"}) {
        std::string out;
        const auto parsed = parse({flag}, &out);
        // Empty options alone do not mean a mistake: here they come with exit code 0, so a caller
        // has to pass on exitCode and not assume 2.
        EXPECT_FALSE(parsed.options);
        EXPECT_EQ(parsed.exitCode, 0);
        // The first letter is left out so that both the name with a capital and the program's own
        // spelling match.
        EXPECT_NE(out.find("ostwick"), std::string::npos) << flag;
    }
}

// A scratch directory for files the options read, gone with the test.
class ScratchFiles {
  public:
    // The name joins the process id and the running test, so an object can be made only inside a
    // test. Two alive at once in the same test would share one directory, and the first to go
    // would delete the other's files; the loop over mistakes therefore makes and drops one per
    // row.
    ScratchFiles()
        : place_(std::filesystem::temp_directory_path() /
                 ("postwick-config-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        std::filesystem::create_directories(place_);
    }
    // Runs also when an ASSERT leaves the test early, so no files stay behind then.
    ~ScratchFiles() { std::filesystem::remove_all(place_); }
    // Writes the file, replacing one of the same name, and returns its full path. Binary mode
    // keeps line ends as given, which matters for a text that contains \r\n. The stream is closed
    // before the path is returned.
    std::string write(const std::string& name, const std::string& text) const {
        const auto path = (place_ / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Only builds the path and creates nothing, which lets a test name a file that is missing.
    std::string path(const std::string& name) const { return (place_ / name).string(); }

  private:
    std::filesystem::path place_;
};

TEST(ConfigFile, takesTheLongOptionsOneALine) {
    const ScratchFiles files;
    const auto config = files.write("postwick.conf",
                                    "# Postwick\n"
                                    "\n"
                                    "   # an indented note\n"
                                    "pop3-port = 1110\n"
                                    "smtp-port=off\r\n"
                                    "\tlisten =  127.0.0.1  \n"
                                    "listen = ::1\n"
                                    "allow = 203.0.113.0/24\n"
                                    "verbose = true\n"
                                    "headless = false\n"
                                    "tls-cert = /proc/self/exe\n"
                                    "dial-entry = Mobile broadband 2\n"
                                    "idle-timeout = 1.5\n");
    const auto parsed = parse({"--config", config.c_str()});
    ASSERT_TRUE(parsed.options);
    const auto& o = *parsed.options;
    EXPECT_EQ(o.pop3Port, 1110);
    EXPECT_FALSE(o.smtpPort);
    ASSERT_EQ(o.listen.size(), 2u);
    EXPECT_EQ(o.listen[0].to_string(), "127.0.0.1");
    EXPECT_EQ(o.listen[1].to_string(), "::1");
    ASSERT_EQ(o.allow.size(), 1u);
    EXPECT_TRUE(o.verbose);
    EXPECT_FALSE(o.headless);
    EXPECT_EQ(o.tlsCert, "/proc/self/exe");
    EXPECT_EQ(o.dialEntry, "Mobile broadband 2");
    EXPECT_EQ(o.idleTimeout, std::chrono::milliseconds(1500));
}

TEST(ConfigFile, theCommandLineWinsAndReplacesARepeatedOption) {
    const ScratchFiles files;
    const auto config = files.write("postwick.conf",
                                    "pop3-port = 1110\n"
                                    "imap-port = 1143\n"
                                    "allow = 203.0.113.0/24\n"
                                    "allow = 198.51.100.0/24\n"
                                    "dial-timeout = 45\n");
    // --config stands after --pop3-port on purpose: the command line wins whatever the order,
    // giving 2110 and not 1110. Options it does not name, such as imap-port, keep the file's
    // value.
    const auto parsed = parse({"--pop3-port", "2110", "--config", config.c_str(), "--allow",
                               "192.0.2.0/24", "--verbose"});
    ASSERT_TRUE(parsed.options);
    const auto& o = *parsed.options;
    EXPECT_EQ(o.pop3Port, 2110);
    EXPECT_EQ(o.imapPort, std::optional<std::uint16_t>(1143));
    // The one --allow given replaces both networks of the file; added to them, the list would hold
    // three.
    ASSERT_EQ(o.allow.size(), 1u);
    EXPECT_EQ(o.allow[0].prefixLength, 24u);
    EXPECT_EQ(o.allow[0].network.to_string(), "192.0.2.0");
    EXPECT_EQ(o.dialTimeout, std::chrono::seconds(45));
    EXPECT_TRUE(o.verbose);
}

TEST(ConfigFile, aMistakeNamesTheFileAndLineAndEndsWithExitCode2) {
    struct Case {
        const char* text;
        int line;
        const char* says;
    };
    const Case cases[] = {
        {"pop3port = 1110\n", 1, "'pop3port' is not an option of Postwick"},
        {"# ports\n\npop3-port = 11o\n", 3, "pop3-port: '11o' is not a port number"},
        // A note is a line of its own: after a value it is part of the value.
        {"pop3-port = 110 # POP3\n", 1, "'110 # POP3' is not a port number"},
        {"--pop3-port = 1110\n", 1, "without --"},
        {"pop3-port\n", 1, "pop3-port = VALUE"},
        {"verbose\n", 1, "verbose = true"},
        {"verbose = yes\n", 1, "'true' or 'false'"},
        {"pop3-port = 1110\nsmtp-port = 2525\npop3-port = 2110\n", 3, "again (first on line 1)"},
        {"allow = 10.0.0.0/8\nallow = 10.0.0.0/33\n", 2, "allow: '10.0.0.0/33'"},
        {"link = dialup\n", 1, "link: 'dialup' is not one of"},
        {"tls-key = /proc/self/exe\n", 1, "tls-key: needs --tls-cert"},
        {"config = /etc/other.conf\n", 1, "'config' is for the command line"},
        {"check-accounts = true\n", 1, "'check-accounts' is for the command line"},
        {"help = true\n", 1, "'help' is for the command line"},
        {"authorize = alice\n", 1, "'authorize' is for the command line"},
        {"password-stdin = true\n", 1, "'password-stdin' is for the command line"},
        {"= 25\n", 1, "'' is not an option of Postwick"},
    };
    for (const auto& c : cases) {
        const ScratchFiles files;
        const auto config = files.write("postwick.conf", c.text);
        std::string errors;
        const auto parsed = parse({"--config", config.c_str()}, &errors);
        EXPECT_FALSE(parsed.options) << c.text;
        EXPECT_EQ(parsed.exitCode, 2) << c.text;
        const std::string where = "postwick: " + config + ":" + std::to_string(c.line) + ": ";
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // message begins with the file and line.
        EXPECT_EQ(errors.rfind(where, 0), 0u) << c.text << " -> " << errors;
        EXPECT_NE(errors.find(c.says), std::string::npos) << c.text << " -> " << errors;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    }
}

TEST(ConfigFile, theDefaultFileMayBeMissingOneNamedMayNot) {
    const ScratchFiles files;
    std::string errors;
    // The third argument plays the part of the default config file. Nothing was written at that
    // path, and the parser must pass over it without a word.
    auto parsed = parse({}, &errors, files.path("postwick.conf"));
    ASSERT_TRUE(parsed.options);
    EXPECT_EQ(errors, "");

    const auto missing = files.path("other.conf");
    parsed = parse({"--config", missing.c_str()}, &errors);
    EXPECT_FALSE(parsed.options);
    EXPECT_EQ(parsed.exitCode, 2);
    EXPECT_NE(errors.find(missing), std::string::npos) << errors;
    EXPECT_NE(errors.find("--config"), std::string::npos) << errors;

    // The default one is read when it is there, and --config takes its place.
    const auto config = files.write("postwick.conf", "pop3-port = 1110\n");
    parsed = parse({}, nullptr, config);
    ASSERT_TRUE(parsed.options);
    EXPECT_EQ(parsed.options->pop3Port, 1110);
    const auto other = files.write("other.conf", "smtp-port = 2525\n");
    parsed = parse({"--config", other.c_str()}, nullptr, config);
    ASSERT_TRUE(parsed.options);
    // Back to 110: the file named with --config replaces the default one entirely, and the 1110
    // set there is not merged in.
    EXPECT_EQ(parsed.options->pop3Port, 110);
    EXPECT_EQ(parsed.options->smtpPort, 2525);

    // Help needs no file.
    const auto broken = files.write("broken.conf", "no such option\n");
    parsed = parse({"--help"}, &errors, broken);
    EXPECT_EQ(parsed.exitCode, 0);
}

TEST(CheckAccounts, takesItsOwnFileOrNone) {
    auto parsed = parse({"--check-accounts", "/tmp/a.txt"});
    ASSERT_TRUE(parsed.options);
    EXPECT_TRUE(parsed.options->checkAccounts);
    EXPECT_EQ(parsed.options->checkAccountsFile, "/tmp/a.txt");
    // The file after --check-accounts is optional, and the next option must not be taken for it:
    // here checkAccountsFile stays empty and the path goes to accounts.
    parsed = parse({"--check-accounts", "--accounts", "/tmp/b.txt"});
    ASSERT_TRUE(parsed.options);
    EXPECT_TRUE(parsed.options->checkAccounts);
    EXPECT_FALSE(parsed.options->checkAccountsFile);
    EXPECT_EQ(parsed.options->accounts, "/tmp/b.txt");
    EXPECT_FALSE(parse({}).options->checkAccounts);
}

// 0 when every line is an account some lookup uses or a note; 1 for a line that looks
// like an account but that no lookup uses, and for a file that cannot be read.
TEST(CheckAccounts, exitCodeSaysWhetherEveryAccountLineCanBeUsed) {
    const auto place =
        std::filesystem::temp_directory_path() / ("postwick-check-" + std::to_string(::getpid()));
    std::filesystem::create_directories(place);
    const auto good = place / "good.txt", bad = place / "bad.txt";
    // Five lines: the heading and the empty line count as notes, and ann, bob and fay as accounts,
    // which gives the totals expected below. fay has only three fields and is still an account.
    std::ofstream(good) << "My accounts, one a line:\n\n"
                        << "ann\tpop.example.net\tsmtp.example.net\tann@example.net\n"
                        << "bob\tpop3s://pop.example.org\tsmtp.example.org\tbob@example.org\n"
                        << "fay\tpop.example.com\tsmtp.example.com\n";  // POP3 only
    // bob's line has no tab, just like the heading in the good file, but it is laid out as an
    // account with blanks, so it is passed over with a reason and not counted as a note.
    std::ofstream(bad) << "ann\tpop.example.net\tsmtp.example.net\tann@example.net\n"
                       << "bob pop.example.org smtp.example.org bob@example.org\n";
    // out receives the report and problems the trouble with the file itself. Only out is cleared
    // between runs, so the later check that problems is empty covers both runs before it.
    std::ostringstream out, problems;
    EXPECT_EQ(checkAccounts(good, out, problems), 0) << out.str();
    EXPECT_NE(out.str().find("POP3 server: pop.example.org port 995, TLS from the first byte"),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("line 1: note, no tab\nline 2: empty\n"), std::string::npos)
        << out.str();
    EXPECT_TRUE(out.str().ends_with("5 lines: 3 accounts, 2 notes, 0 passed over\n")) << out.str();

    out.str("");
    EXPECT_EQ(checkAccounts(bad, out, problems), 1);
    EXPECT_NE(
        out.str().find("line 2: passed over: it uses spaces where tabs must separate the fields\n"),
        std::string::npos)
        << out.str();
    EXPECT_TRUE(out.str().ends_with("2 lines: 1 account, 0 notes, 1 passed over\n")) << out.str();
    EXPECT_EQ(problems.str(), "");

    out.str("");
    // A missing file gives the same exit code as an unusable line, so only the two streams tell
    // them apart: the report stays empty and the reason goes to problems.
    EXPECT_EQ(checkAccounts(place / "none.txt", out, problems), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(problems.str().find("is not there"), std::string::npos);
    std::filesystem::remove_all(place);
}

}  // namespace
}  // namespace postwick::app

namespace postwick::app {
namespace {

TEST(CheckAccounts, oauthAccountsWithoutConsentOrWithADamagedStoreAreNamed) {
    // The paths handed to checkAccounts are the accounts file and the token directory. oauth.txt
    // is not passed, so it has to be found from those; all three lie together in this directory.
    const auto place = std::filesystem::temp_directory_path() /
                       ("postwick-check-oauth-" + std::to_string(::getpid()));
    std::filesystem::create_directories(place);
    const auto accounts = place / "accounts.txt", tokens = place / "tokens";
    std::ofstream(accounts) << "ann\tpop.example.net\tsmtp.example.net\tann@example.net\n"
                            << "bob\tpop.example.org\tsmtp.example.org\tbob@example.org\n"
                            << "cy\tpop.example.org\tsmtp.example.org\tcy@example.org\n";
    // One row for each state: ann has a complete store, bob none, cy a damaged one, dee a complete
    // store but no line in the accounts file, and eve a provider that is not known.
    std::ofstream(place / "oauth.txt") << "ann\tmicrosoft\tid-a\n"
                                       << "bob\tgoogle\tid-b\tsecret-b\n"
                                       << "cy\tmicrosoft\tid-c\n"
                                       << "dee\tmicrosoft\tid-d\n"
                                       << "eve\tnowhere\tid-e\n";
    oauth::writeStore(oauth::tokenFileOf(tokens, "ann"), "ann", oauth::hashLocalPassword("pw"),
                      oauth::newStoreKey("pw"), "rt");
    oauth::writeStore(oauth::tokenFileOf(tokens, "dee"), "dee", oauth::hashLocalPassword("pw"),
                      oauth::newStoreKey("pw"), "rt");
    // Only the first two lines of a store, as if writing had stopped there. An ofstream creates no
    // directory, and the test makes none for tokens itself, so this relies on the oauth calls
    // above having run first.
    std::ofstream(oauth::tokenFileOf(tokens, "cy"))
        << "postwick oauth2 token store 1\naccount cy\n";
    std::ostringstream out, problems;
    EXPECT_EQ(checkAccounts(accounts, tokens, out, problems), 1);
    const auto report = out.str();
    for (const std::string line :
         {"line 1: ann: OAuth2 via microsoft, consent given and a local password set\n",
          "line 2: bob: OAuth2 via google, no consent and no local password yet: run postwick "
          "--authorize bob\n",
          "is damaged (corrupted or cut short): consent must be given again: run postwick "
          "--authorize cy\n",
          "line 4: dee: OAuth2 via microsoft, consent given and a local password set\n"
          "  dee is not a user name of the accounts file\n",
          "oauth.txt:5: 'nowhere' is not a provider"})
        EXPECT_NE(report.find(line), std::string::npos) << line << "\nin:\n" << report;

    // Without oauth.txt, the report and its exit code are the accounts file's alone.
    std::filesystem::remove(place / "oauth.txt");
    out.str("");
    // The damaged store of cy is still in the token directory, yet the result is 0: without
    // oauth.txt no account uses OAuth2, and the stores do not count.
    EXPECT_EQ(checkAccounts(accounts, tokens, out, problems), 0) << out.str();
    EXPECT_EQ(out.str().find("OAuth2"), std::string::npos);
    std::filesystem::remove_all(place);
}

}  // namespace
}  // namespace postwick::app
