// Start-up as a whole: which listeners open, the status line and the explanations.
#include "app/core.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include "accounts/scratch_dir.h"
#include "support/child_process.h"
#include "support/loopback.h"

namespace postwick::app {
namespace {

using testing::Upstream;

Options localOptions(std::uint16_t pop3Port, std::uint16_t smtpPort) {
    Options options;
    options.headless = true;
    options.pop3Port = pop3Port;
    options.smtpPort = smtpPort;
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

TEST(StartUp, anAccountsFileThatCannotBeReadIsTold) {
    accounts::ScratchDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const auto file = dir.write("accounts.txt", "ann\tpop.example.net\tsmtp.example.net\tann@x\n");
    ::chmod(file.c_str(), 0600);  // another user's, as the child sees it
    const auto end = testing::inChild([&] {
        testing::ChildChecks c;
        if (testing::readsEverything()) {
            c.check(testing::becomeNobody(), "became nobody");
        } else {
            ::chmod(file.c_str(), 0);
        }
        auto options = localOptions(0, 0);
        options.accounts = file;
        std::ostringstream problems;
        Core core(options, problems);
        core.startUp();
        c.check(problems.str().find(file.string() + " cannot be read (Permission denied)") !=
                    std::string::npos,
                "told: " + problems.str());
        return c.result();
    });
    EXPECT_EQ(end, testing::exitedWith(0));
}

TEST(StartUp, aSecondInstanceServesNothing) {
    std::ostringstream first, second;
    Core running(localOptions(0, 0), first);
    running.startUp();
    Core another(localOptions(running.pop3().port(), running.smtp().port()), second);
    EXPECT_EQ(another.startUp(), "Status: ERROR - port " + std::to_string(running.pop3().port()) +
                                     "/" + std::to_string(running.smtp().port()) + " in use");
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
