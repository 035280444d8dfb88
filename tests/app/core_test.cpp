// Start-up as a whole: which listeners open, the status line and the explanations.
#include "app/core.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "accounts/scratch_dir.h"
#include "support/child_process.h"
#include "support/loopback.h"

namespace postwick::app {
namespace {

using testing::Peer;
using testing::Upstream;

// Most tests that start a Core take their options from here and change single fields before they
// construct it. Port 0 lets the system pick a free port, so the number actually bound has to be
// read back from the Core afterwards. Only the loopback address is used.
Options localOptions(std::uint16_t pop3Port, std::uint16_t smtpPort) {
    Options options;
    options.headless = true;
    options.pop3Port = pop3Port;
    options.smtpPort = smtpPort;
    // Without a value no plain IMAP listener is asked for. The choice for IMAPS keeps its default
    // here, so core.imap() is null unless a test sets one of the two.
    options.imapPort = std::nullopt;
    options.listen = {asio::ip::make_address("127.0.0.1")};
    // A path that does not exist keeps the tests away from accounts files on the machine they run
    // on. It also means that a start-up with these options reports a missing accounts file among
    // its problems.
    options.accounts = "/nonexistent/accounts.txt";
    // With no peers directory there is no dial-up entry, so dialUp stays false in the live status.
    options.peersDir = "/nonexistent/peers";
    return options;
}

TEST(StartUp, statusFollowsWhichPortsCouldBeTaken) {
    // Both sockets stay open until the test ends, so that every case meets the same two taken
    // ports.
    Upstream heldA, heldB;  // sockets of "another program" on two ports
    const auto a = heldA.port(), b = heldB.port();
    struct Case {
        std::uint16_t pop3, smtp;
        std::string status;
        // How often the problems text must say that a port is in use by another program, once for
        // each port that could not be had.
        int explanations;
    };
    // The status names only the ports that failed, POP3 before SMTP. With {0, b} the POP3 port is
    // free and only b appears, so there is one number and no slash.
    const Case cases[] = {
        {a, b, "Status: ERROR - port " + std::to_string(a) + "/" + std::to_string(b) + " in use",
         2},
        {0, b, "Status: ERROR - port " + std::to_string(b) + " in use", 1},
        {a, 0, "Status: ERROR - port " + std::to_string(a) + " in use", 1},
    };
    for (const auto& c : cases) {
        std::ostringstream problems;
        // A new Core and a new problems stream for each case, so that no listener and no message
        // carries over to the next.
        Core core(localOptions(c.pop3, c.smtp), problems);
        EXPECT_EQ(core.startUp(), c.status);
        EXPECT_EQ(core.liveStatus().status, c.status);  // the window's, made anew each time
        const auto text = problems.str();
        int inUse = 0;
        // The search goes on one character after the last match; starting at the match itself
        // would find the same place for ever.
        for (auto at = text.find("in use by another program"); at != std::string::npos;
             at = text.find("in use by another program", at + 1))
            ++inUse;
        EXPECT_EQ(inUse, c.explanations) << text;
    }
}

TEST(StartUp, bothFreeListensAndNamesTheBoundPorts) {
    std::ostringstream problems;
    Core core(localOptions(0, 0), problems);
    const auto status = core.startUp();
    // These are ASSERTs because the ports read below only make sense for listeners that are open.
    ASSERT_TRUE(core.pop3().listening());
    ASSERT_TRUE(core.smtp().listening());
    EXPECT_EQ(status, "Status: OK (listening on port " + std::to_string(core.pop3().port()) + "/" +
                          std::to_string(core.smtp().port()) + ")");
    EXPECT_NE(problems.str().find("accounts file"), std::string::npos);  // told it is missing
}

TEST(StartUp, anAccountsFileThatCannotBeReadIsTold) {
    // The directory is opened to other users, so that after the change of user in the child it is
    // the file's own mode that refuses the read.
    accounts::ScratchDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // The line is a well-formed account, which leaves the file's permissions as the only thing to
    // complain about.
    const auto file = dir.write("accounts.txt", "ann\tpop.example.net\tsmtp.example.net\tann@x\n");
    ::chmod(file.c_str(), 0600);  // another user's, as the child sees it
    // The change of user happens in a child process, since it would otherwise stay in force for
    // the tests that follow in this one. The parent sees nothing of the child but how it ended.
    const auto end = testing::inChild([&] {
        testing::ChildChecks c;
        // A process that can read every file is not stopped by mode 0, so it has to become another
        // user first. For an ordinary user it is enough to take all permissions away, because that
        // shuts out the owner as well.
        if (testing::readsEverything()) {
            c.check(testing::becomeNobody(), "became nobody");
        } else {
            ::chmod(file.c_str(), 0);
        }
        auto options = localOptions(0, 0);
        options.accounts = file;
        std::ostringstream problems;
        // The Core is made only after the rights have changed, so that neither its constructor nor
        // startUp() can have read the file earlier.
        Core core(options, problems);
        core.startUp();
        // The text in brackets is the system's own wording for the error, and the full path tells
        // the user which file is meant.
        c.check(problems.str().find(file.string() + " cannot be read (Permission denied)") !=
                    std::string::npos,
                "told: " + problems.str());
        return c.result();
    });
    EXPECT_EQ(end, testing::exitedWith(0));
}

// A file that can be read but holds no account the relay can use is told at start-up,
// and so is each line that looks like an account but that no lookup uses.
TEST(StartUp, linesNoLookupUsesAndAFileWithoutAccountsAreTold) {
    accounts::ScratchDir dir;
    // What is expected in `told` is the rest of each message after "postwick: " and the path,
    // which is why the entries begin with a space or a colon. An empty list means that nothing at
    // all may be said about the file.
    const struct {
        std::string text;
        std::vector<std::string> told;
    } cases[] = {
        {"My accounts:\nann pop.example.net smtp.example.net ann@example.net\n",
         {" line 2: it uses spaces where tabs must separate the fields; no lookup uses it",
          ": no line is an account that can be used; every client is told that its account is "
          "unknown (postwick --check-accounts shows why)"}},
        {"My accounts:\n\nann\tpop.example.net\tsmtp.example.net\tann@example.net\n", {}},
        // Many such lines are told as a few and a count.
        {"ann\tpop.example.net\tsmtp.example.net\tann@example.net\n" +
             [] {
                 std::string lines;
                 for (int i = 0; i < 8; ++i) lines += "x\ty\n";
                 return lines;
             }(),
         {" line 2: no lookup finds a server in it", " line 3: no lookup finds a server in it",
          " line 4: no lookup finds a server in it",
          ": 5 more lines that no lookup uses (postwick --check-accounts shows them)"}},
    };
    for (const auto& c : cases) {
        // The same file name is written anew for each case; the Core that used the previous text
        // has gone by then.
        const auto file = dir.write("accounts.txt", c.text);
        auto options = localOptions(0, 0);
        options.accounts = file;
        std::ostringstream problems;
        Core core(options, problems);
        core.startUp();
        // Only messages about this accounts file are collected, with their common beginning cut
        // off. Whatever else the start-up reports is left out of the comparison.
        std::vector<std::string> told;
        std::istringstream lines(problems.str());
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("postwick: " + file.string()))
                told.push_back(line.substr(("postwick: " + file.string()).size()));
        EXPECT_EQ(told, c.told) << problems.str();
    }
}

TEST(StartUp, aSecondInstanceServesNothing) {
    std::ostringstream first, second;
    // The first Core has to outlive the second one's start-up, because it is what holds the two
    // ports.
    Core running(localOptions(0, 0), first);
    running.startUp();
    // Asks for exactly the ports the system gave the first instance, so both attempts to listen
    // must fail.
    Core another(localOptions(running.pop3().port(), running.smtp().port()), second);
    EXPECT_EQ(another.startUp(), "Status: ERROR - port " + std::to_string(running.pop3().port()) +
                                     "/" + std::to_string(running.smtp().port()) + " in use");
}

// The IMAP listener is named on a line of its own and never changes the status line.
TEST(StartUp, theImapListenerIsNamedOnTheAlsoListeningLine) {
    // Takes a port for the whole test, for the case in which IMAP finds its port in use.
    Upstream held;
    struct Case {
        // No value means that plain IMAP is not asked for; 0 means any free port.
        std::optional<std::uint16_t> imap;
        // Whether the plain IMAP port is expected to open. It stays false where only IMAPS was
        // asked for, since that is closed without a certificate.
        bool listening;
        std::string line;                   // with PORT for the port actually bound
        Options::PortChoice imaps = {993};  // the default: without a certificate, closed
    };
    const std::string noCertificate = " (not open: TLS needs a certificate (--tls-cert))";
    const Case cases[] = {
        {0, true, "Also listening: imap PORT"},
        {held.port(), false,
         "Also listening: imap " + std::to_string(held.port()) +
             " (not open: the port is in use by another program)"},
        {std::nullopt, false, ""},
        // IMAPS asked for by name without a certificate says why it is closed.
        {0, true, "Also listening: imap PORT, imaps 994" + noCertificate, {994, true}},
        {std::nullopt, false, "Also listening: imaps 994" + noCertificate, {994, true}},
        {0, true, "Also listening: imap PORT", {std::nullopt, true}},
    };
    for (const auto& c : cases) {
        std::ostringstream problems;
        auto options = localOptions(0, 0);
        options.imapPort = c.imap;
        options.imapsPort = c.imaps;
        Core core(options, problems);
        const auto status = core.startUp();
        // rfind with position 0 can match only at the very start, so this tests the beginning of
        // the status. It must be OK in each case, also where the IMAP port is taken.
        EXPECT_EQ(status.rfind("Status: OK (listening on port ", 0), 0u) << status;
        // The IMAP side exists as soon as a plain port was asked for, even one that turns out to
        // be taken, or when IMAPS was given by name together with a port. The default {993} alone
        // does not bring it about, as the third case shows.
        ASSERT_EQ(core.imap() != nullptr, c.imap.has_value() || (c.imaps.given && c.imaps.port));
        std::string line = c.line;
        // Only cases with a plain port of 0 contain the word PORT, and the assertion above has
        // made sure that core.imap() is not null for them.
        if (const auto at = line.find("PORT"); at != std::string::npos)
            line.replace(at, 4, std::to_string(core.imap()->port()));
        EXPECT_EQ(core.alsoListening(), line);
        if (core.imap()) {
            EXPECT_EQ(core.imap()->listening(), c.listening);
        }
        // This message belongs to a plain IMAP port that was asked for and could not be had. IMAPS
        // without a certificate is explained on the also-listening line and must not cause it.
        const bool told =
            problems.str().find("cannot listen for IMAP on port") != std::string::npos;
        EXPECT_EQ(told, c.imap && !c.listening) << problems.str();
    }
}

TEST(StartUp, appDirectoryEndsWithASlash) {
    std::ostringstream problems;
    Core core(localOptions(0, 0), problems);
    core.startUp();
    ASSERT_FALSE(core.appDirectory().empty());
    EXPECT_EQ(core.appDirectory().back(), '/');
    // The character before the last must not be a slash too, so there is exactly one at the end.
    EXPECT_NE(core.appDirectory().substr(0, core.appDirectory().size() - 1).back(), '/');
}

// The reason a user can act on, for each way a port cannot be had.
TEST(StartUp, listenProblemsSayWhatToDo) {
    const std::string program = "/opt/postwick/postwick";
    // The setcap advice is given only where all the refused ports are below 1024. For 110 and 2525
    // together it is left out, as that capability would not explain the refusal of 2525. The
    // wording also follows the number of ports: "port 110 is", "ports 110, 25 and 143 are".
    const struct {
        std::vector<std::uint16_t> ports;
        // A refusal may arrive as access_denied or as EPERM, and both have to lead to the same
        // advice.
        std::error_code error;
        const char* text;
    } cases[] = {
        {{110, 25},
         asio::error::access_denied,
         "no permission to use ports below 1024 (ports 110 and 25); to give it: sudo setcap "
         "cap_net_bind_service=+ep /opt/postwick/postwick"},
        {{25},
         std::error_code(EPERM, std::system_category()),
         "no permission to use ports below 1024 (port 25); to give it: sudo setcap "
         "cap_net_bind_service=+ep /opt/postwick/postwick"},
        {{2525}, asio::error::access_denied, "no permission to use port 2525"},
        {{110, 2525}, asio::error::access_denied, "no permission to use ports 110 and 2525"},
        {{110}, asio::error::address_in_use, "port 110 is in use by another program"},
        {{110, 25, 143},
         asio::error::address_in_use,
         "ports 110, 25 and 143 are in use by another program"},
    };
    for (const auto& c : cases) EXPECT_EQ(listenProblem(c.ports, c.error, program), c.text);
}

TEST(LiveStatus, aTakenPortAndAMissingAccountsFileStandUntilMended) {
    Upstream held;
    // The process id in the name keeps test runs that go on at the same time out of each other's
    // directory.
    const auto place =
        std::filesystem::temp_directory_path() / ("postwick-live-" + std::to_string(::getpid()));
    std::filesystem::create_directories(place);
    auto options = localOptions(held.port(), 0);
    // The directory exists but the file does not yet, so the start-up finds it missing and the
    // test can supply it later.
    options.accounts = place / "accounts.txt";
    std::ostringstream problems;
    Core core(options, problems);
    core.startUp();

    auto live = core.liveStatus();
    // The order is fixed: the port problem comes before the one about the accounts file.
    ASSERT_EQ(live.problems.size(), 2u);
    EXPECT_EQ(live.problems[0],
              "port " + std::to_string(held.port()) + " is in use by another program");
    EXPECT_EQ(live.problems[1], "the accounts file " + options.accounts->string() +
                                    " is not there (yet); until it is, no account can be found");
    EXPECT_FALSE(live.dialUp);

    // The temporary stream is closed at the end of this statement, so the whole line is in the
    // file before the loop starts to wait. That loop makes at most 500 turns of up to 10 ms, about
    // five seconds.
    std::ofstream(*options.accounts) << "ann\tpop.example.net\tsmtp.example.net\tann@example.net\n";
    // The file is read anew off the core thread; the status tells the mend once it is in.
    for (int i = 0; i < 500 && core.liveStatus().problems.size() != 1; ++i)
        core.io().run_one_for(std::chrono::milliseconds(10));
    live = core.liveStatus();
    // Only the accounts problem has gone. The port is still held by the other socket, so its
    // problem has to remain.
    ASSERT_EQ(live.problems.size(), 1u);
    EXPECT_NE(live.problems[0].find("in use"), std::string::npos);
    std::filesystem::remove_all(place);
}

// Counted on the core thread, also for pairs that live and end on other loops.
TEST(LiveStatus, countsTheClientsOfEachProtocolAsTheyComeAndGo) {
    // One thread keeps the client pairs on the core thread, four spread them over other loops; the
    // counts must come out the same.
    for (const std::size_t threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " loops");
        std::ostringstream problems;
        auto options = localOptions(0, 0);
        options.threads = threads;
        Core core(options, problems);
        core.startUp();
        // The numbers stand in the order of the live status, POP3 first and SMTP second, so {1, 2}
        // means one POP3 and two SMTP clients.
        const auto counts = [&] {
            std::vector<std::size_t> connected;
            for (const auto& clients : core.liveStatus().clients)
                connected.push_back(clients.connected);
            return connected;
        };
        // No other thread runs the core's loop here, so the counts can only move while this turns
        // it. It stops as soon as the wanted counts are there or after about five seconds, and the
        // last comparison tells which of the two it was.
        const auto runUntil = [&](std::vector<std::size_t> want) {
            for (int i = 0; i < 500 && counts() != want; ++i)
                core.io().run_one_for(std::chrono::milliseconds(10));
            return counts() == want;
        };
        ASSERT_EQ(core.liveStatus().clients.size(), 2u);
        EXPECT_EQ(core.liveStatus().clients[0].protocol, "POP3");
        EXPECT_EQ(core.liveStatus().clients[1].protocol, "SMTP");
        EXPECT_TRUE(runUntil({0, 0}));

        auto pop3 = Peer::connectTo(core.pop3().port());
        auto smtp1 = Peer::connectTo(core.smtp().port());
        auto smtp2 = Peer::connectTo(core.smtp().port());
        EXPECT_TRUE(runUntil({1, 2}));
        // Assigning an empty Peer lets go of the old connection. The core has to notice the end by
        // itself and lower only the SMTP count.
        smtp1 = Peer();  // closed
        EXPECT_TRUE(runUntil({1, 1}));
        pop3 = Peer();
        smtp2 = Peer();
        EXPECT_TRUE(runUntil({0, 0}));
    }
}

// Only a protocol with a port open has clients to count: a closed IMAP port is no "IMAP 0".
TEST(LiveStatus, countsOnlyTheProtocolsThatListen) {
    Upstream held;
    struct Case {
        std::uint16_t pop3;
        std::optional<std::uint16_t> imap;
        Options::PortChoice imaps;
        std::vector<std::string> protocols;
    };
    // A protocol whose port is taken drops out of the list, and the others keep their order. With
    // POP3 held, for instance, SMTP comes first and IMAP second.
    const Case cases[] = {
        {0, 0, {993}, {"POP3", "SMTP", "IMAP"}},
        {0, held.port(), {993}, {"POP3", "SMTP"}},
        {held.port(), 0, {993}, {"SMTP", "IMAP"}},
        // IMAPS needs a certificate there is none of: no IMAP port at all is open.
        {0, held.port(), {993, true}, {"POP3", "SMTP"}},
    };
    for (const auto& c : cases) {
        std::ostringstream problems;
        auto options = localOptions(c.pop3, 0);
        options.imapPort = c.imap;
        options.imapsPort = c.imaps;
        Core core(options, problems);
        core.startUp();
        std::vector<std::string> protocols;
        for (const auto& clients : core.liveStatus().clients) protocols.push_back(clients.protocol);
        EXPECT_EQ(protocols, c.protocols) << problems.str();
    }
}

// A server whose TLS fails is a problem the user hears of, in the live status too.
TEST(LiveStatus, aRefusedServerIsTheLastProblem) {
    Upstream server;
    const auto place =
        std::filesystem::temp_directory_path() / ("postwick-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(place);
    auto options = localOptions(0, 0);
    options.accounts = place / "accounts.txt";
    std::ofstream(*options.accounts)
        << "ann\tpop3s://127.0.0.1:" << server.port() << "\tsmtp.example.net\tann@example.net\n";
    std::ostringstream problems;
    Core core(options, problems);
    core.startUp();
    // Nothing is wrong before a client comes, so the problem found later can only stem from the
    // connection to the server.
    EXPECT_TRUE(core.liveStatus().problems.empty());

    auto client = Peer::connectTo(core.pop3().port());
    // Naming the account is what makes the relay look up the server and connect to it.
    client.send("USER ann\r\n");
    std::optional<Peer> accepted;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // This one thread plays the client, the server and the core in turn, so none of the steps may
    // block for long. Ten seconds is the limit if no problem ever shows.
    while (core.liveStatus().problems.empty() && std::chrono::steady_clock::now() < deadline) {
        core.io().run_one_for(std::chrono::milliseconds(10));
        if (!accepted) {
            // A wait of 0 ms only looks whether a connection has arrived. Waiting here would stop
            // the core's loop, which has to make that connection.
            accepted = server.accept(std::chrono::milliseconds(0));
            // Plain text where the relay expects the server's part of the TLS handshake makes the
            // handshake fail.
            if (accepted) accepted->send("this is no TLS server\r\n");
        }
    }
    const auto live = core.liveStatus();
    ASSERT_EQ(live.problems.size(), 1u) << problems.str();
    // Only the beginning is compared, since the reason that follows depends on the TLS library.
    EXPECT_EQ(live.problems[0].rfind("TLS with 127.0.0.1:" + std::to_string(server.port()), 0), 0u)
        << live.problems[0];
    EXPECT_NE(problems.str().find(live.problems[0]), std::string::npos);  // and on standard error
    std::filesystem::remove_all(place);
}

TEST(LiveStatus, onlyAChangeIsPublished) {
    // offer() answers true when the status differs from the one offered before, and false for an
    // equal one. The same object is changed and offered again, so the comparison needs a state
    // kept from the earlier call.
    LiveStatusChanges changes;
    LiveStatus live;
    live.clients = {{"POP3", 0}, {"SMTP", 0}};
    EXPECT_TRUE(changes.offer(live));  // the first is news
    EXPECT_FALSE(changes.offer(live));
    live.clients[1].connected = 1;
    EXPECT_TRUE(changes.offer(live));
    EXPECT_FALSE(changes.offer(live));
    live.dialUp = true;
    live.line = dialup::LineState::up;
    live.hangsUpIn = 60;
    EXPECT_TRUE(changes.offer(live));
    // A single second off the countdown is already a change worth publishing.
    live.hangsUpIn = 59;
    EXPECT_TRUE(changes.offer(live));
    live.problems = {"dialling isp failed: timed out after 90 s"};
    EXPECT_TRUE(changes.offer(live));
    EXPECT_FALSE(changes.offer(live));
}

// The service manager takes a newline for the start of another assignment (READY=1,
// MAINPID=...), and a terminal shows what systemctl prints of the status.
TEST(LiveStatus, whateverItHoldsStaysOneLineWithoutControls) {
    LiveStatus live;
    live.dialUp = true;
    live.line = dialup::LineState::dialling;
    // ESC [ 2 J is the sequence that clears a terminal's screen, here inside the name of an entry.
    live.entry = "isp\x1b[2J";
    // The first problem holds a newline and a carriage return. The second begins with the UTF-8
    // form of U+009B, a single character that terminals may take for ESC [.
    live.problems = {"a\nREADY=1\rMAINPID=1", "\xc2\x9bK"};
    const auto line = statusLine("Status: OK", live);
    EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
    EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
    EXPECT_NE(line.find("Line: dialling isp\\x1b[2J."), std::string::npos) << line;
    // Each byte of a control character is written as \x and two hex digits, so U+009B becomes
    // \xc2\x9b. Every problem also gets a capital first letter and a full stop.
    EXPECT_NE(line.find(" A\\x0aREADY=1\\x0dMAINPID=1. \\xc2\\x9bK."), std::string::npos) << line;
}

TEST(LiveStatus, readsAsOneLineForTheServiceManager) {
    LiveStatus live;
    live.clients = {{"POP3", 1}, {"SMTP", 0}};
    const std::string ok = "Status: OK (listening on port 110/25)";
    // While dialUp is false the line part says that there is no entry, whatever the line's state
    // is.
    EXPECT_EQ(statusLine(ok, live), ok + ". Clients: POP3 1, SMTP 0. Line: no dial-up entry.");
    EXPECT_EQ(clientsText(LiveStatus{}), "Clients: none, no port is open");
    live.dialUp = true;
    live.entry = "isp";
    const struct {
        dialup::LineState line;
        // -1 stands for no countdown, and the text then says nothing about hanging up.
        int hangsUpIn;
        const char* text;
    } lines[] = {
        {dialup::LineState::down, -1, "Line: down"},
        {dialup::LineState::dialling, -1, "Line: dialling isp"},
        {dialup::LineState::up, 42, "Line: up, hangs up in 42 s"},
        {dialup::LineState::up, -1, "Line: up"},
    };
    for (const auto& row : lines) {
        live.line = row.line;
        live.hangsUpIn = row.hangsUpIn;
        EXPECT_EQ(lineText(live), row.text);
    }
    // The line still has the state of the last row above, up without a countdown, hence the plain
    // "Line: up." below.
    live.problems = {"port 25 is in use by another program", "dialling isp failed: timed out"};
    EXPECT_EQ(statusLine(ok, live), ok +
                                        ". Clients: POP3 1, SMTP 0. Line: up. Port 25 is in use by "
                                        "another program. Dialling isp failed: timed out.");
}

}  // namespace
}  // namespace postwick::app
