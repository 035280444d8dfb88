// Start-up as a whole: which listeners open, the status line and the explanations.
#include "app/core.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/loopback.h"

namespace postwick::app {
namespace {

using testing::Upstream;

Options localOptions(std::uint16_t pop3Port, std::uint16_t smtpPort) {
    Options options;
    options.headless = true;
    options.pop3Port = pop3Port;
    options.smtpPort = smtpPort;
    options.imapPort = std::nullopt;
    options.listen = {asio::ip::make_address("127.0.0.1")};
    options.accounts = "/nonexistent/accounts.txt";
    options.peersDir = "/nonexistent/peers";
    return options;
}

TEST(StartUp, statusFollowsWhichPortsCouldBeTaken) {
    Upstream heldA, heldB;  // sockets of "another program" on two ports
    const auto a = heldA.port(), b = heldB.port();
    struct Case {
        std::uint16_t pop3, smtp;
        std::string status;
        int explanations;
    };
    const Case cases[] = {
        {a, b, "Status: ERROR - port " + std::to_string(a) + "/" + std::to_string(b) + " in use",
         2},
        {0, b, "Status: ERROR - port " + std::to_string(b) + " in use", 1},
        {a, 0, "Status: ERROR - port " + std::to_string(a) + " in use", 1},
    };
    for (const auto& c : cases) {
        std::ostringstream problems;
        Core core(localOptions(c.pop3, c.smtp), problems);
        EXPECT_EQ(core.startUp(), c.status);
        const auto text = problems.str();
        int inUse = 0;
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
    ASSERT_TRUE(core.pop3().listening());
    ASSERT_TRUE(core.smtp().listening());
    EXPECT_EQ(status, "Status: OK (listening on port " + std::to_string(core.pop3().port()) + "/" +
                          std::to_string(core.smtp().port()) + ")");
    EXPECT_NE(problems.str().find("accounts file"), std::string::npos);  // told it is missing
}

TEST(StartUp, aSecondInstanceServesNothing) {
    std::ostringstream first, second;
    Core running(localOptions(0, 0), first);
    running.startUp();
    Core another(localOptions(running.pop3().port(), running.smtp().port()), second);
    EXPECT_EQ(another.startUp(), "Status: ERROR - port " + std::to_string(running.pop3().port()) +
                                     "/" + std::to_string(running.smtp().port()) + " in use");
}

// The IMAP listener is named on a line of its own and never changes the status line.
TEST(StartUp, theImapListenerIsNamedOnTheAlsoListeningLine) {
    Upstream held;
    struct Case {
        std::optional<std::uint16_t> imap;
        bool listening;
        std::string line;  // with PORT for the port actually bound
    };
    const Case cases[] = {
        {0, true, "Also listening: imap PORT"},
        {held.port(), false, "Also listening: imap " + std::to_string(held.port()) + " in use"},
        {std::nullopt, false, ""},
    };
    for (const auto& c : cases) {
        std::ostringstream problems;
        auto options = localOptions(0, 0);
        options.imapPort = c.imap;
        Core core(options, problems);
        const auto status = core.startUp();
        EXPECT_EQ(status.rfind("Status: OK (listening on port ", 0), 0u) << status;
        ASSERT_EQ(core.imap() != nullptr, c.imap.has_value());
        std::string line = c.line;
        if (const auto at = line.find("PORT"); at != std::string::npos)
            line.replace(at, 4, std::to_string(core.imap()->port()));
        EXPECT_EQ(core.alsoListening(), line);
        if (core.imap()) {
            EXPECT_EQ(core.imap()->listening(), c.listening);
        }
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
    EXPECT_NE(core.appDirectory().substr(0, core.appDirectory().size() - 1).back(), '/');
}

}  // namespace
}  // namespace postwick::app
