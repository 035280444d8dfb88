// The program as a Windows service against a stand-in for the service control manager:
// the states it is told, in order, and a stop request that drains as SIGTERM does.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/service_manager.h"
#include "platform/stop_signals.h"
#include "platform/system_service.h"
#include "platform/windows/service_control.h"

namespace postwick::platform {
namespace {

using namespace std::chrono_literals;

// What the stand-in was told, and the handler it was given.
struct Manager {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SERVICE_STATUS> told;
    LPHANDLER_FUNCTION_EX handler = nullptr;

    bool waitFor(DWORD state) {
        std::unique_lock lock(mutex);
        return changed.wait_for(
            lock, 5s, [&] { return !told.empty() && told.back().dwCurrentState == state; });
    }
    std::vector<DWORD> states() {
        std::lock_guard lock(mutex);
        std::vector<DWORD> seen;
        for (const auto& status : told) seen.push_back(status.dwCurrentState);
        return seen;
    }
};
Manager* manager = nullptr;

// As the real one: the service's main on a thread of its own, returning once it is over.
BOOL WINAPI startDispatcher(const SERVICE_TABLE_ENTRYW* table) {
    EXPECT_STREQ(table[0].lpServiceName, serviceName);
    std::thread main([entry = table[0].lpServiceProc] { entry(0, nullptr); });
    main.join();
    return TRUE;
}

SERVICE_STATUS_HANDLE WINAPI registerHandler(LPCWSTR name, LPHANDLER_FUNCTION_EX handler, LPVOID) {
    EXPECT_STREQ(name, serviceName);
    std::lock_guard lock(manager->mutex);
    manager->handler = handler;
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(0x5c);
}

BOOL WINAPI setStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS status) {
    std::lock_guard lock(manager->mutex);
    manager->told.push_back(*status);
    manager->changed.notify_all();
    return TRUE;
}

class SystemServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        manager = &manager_;
        saved_ = serviceControl();
        serviceControl() = ServiceControl{startDispatcher, registerHandler, setStatus};
        log_ = std::filesystem::temp_directory_path() / "postwick-service-test" / "postwick.log";
        std::filesystem::remove_all(log_.parent_path());
    }
    void TearDown() override {
        serviceControl() = saved_;
        manager = nullptr;
        std::filesystem::remove_all(log_.parent_path());
    }

    // The program as run_headless.cpp is, in small: ready once it runs, stopping when a
    // stop request comes, over when the drain is.
    static int program() {
        asio::io_context io;
        StopSignals signals(io);
        signals.listen([&](StopRequest request) {
            EXPECT_EQ(request, StopRequest::stop);
            std::cerr << "draining\n";
            tellServiceManagerStopping();
            io.stop();
        });
        EXPECT_TRUE(serviceManagerWaiting());
        EXPECT_EQ(tellServiceManagerReady("Status: OK"), "");
        io.run();
        return 0;
    }

    Manager manager_;
    ServiceControl saved_;
    std::filesystem::path log_;
};

TEST_F(SystemServiceTest, TheManagerIsToldEachStateAndAStopDrains) {
    std::thread stopper([&] {
        ASSERT_TRUE(manager_.waitFor(SERVICE_RUNNING));
        // Until it runs, it takes no stop request: there would be nothing to drain yet.
        EXPECT_EQ(manager_.told.front().dwControlsAccepted, 0u);
        EXPECT_TRUE(manager_.told.back().dwControlsAccepted & SERVICE_ACCEPT_STOP);
        EXPECT_EQ(manager_.handler(SERVICE_CONTROL_INTERROGATE, 0, nullptr, nullptr), NO_ERROR);
        EXPECT_EQ(manager_.handler(SERVICE_CONTROL_PAUSE, 0, nullptr, nullptr),
                  DWORD(ERROR_CALL_NOT_IMPLEMENTED));
        EXPECT_EQ(manager_.handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), NO_ERROR);
    });
    EXPECT_EQ(runAsService(program, log_), 0);
    stopper.join();
    EXPECT_EQ(manager_.states(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING,
                                                     SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    const auto& pending = manager_.told[2];
    EXPECT_GT(pending.dwCheckPoint, manager_.told[0].dwCheckPoint) << "progress, for the waiting";
    EXPECT_GT(pending.dwWaitHint, 0u);
    EXPECT_EQ(manager_.told.back().dwWin32ExitCode, DWORD(NO_ERROR));
    EXPECT_FALSE(serviceManagerWaiting()) << "from a console again, nobody waits";

    std::ifstream log(log_);
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_EQ(text.str(), "draining\n") << "standard error went to the log file";
}

// A program that fails at start-up is stopped with its failure, never said to run.
TEST_F(SystemServiceTest, AFailedStartIsStoppedWithItsFailure) {
    EXPECT_EQ(runAsService([] { return 2; }, {}), 2);
    EXPECT_EQ(manager_.states(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_STOPPED}));
    EXPECT_EQ(manager_.told.back().dwWin32ExitCode, DWORD(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(manager_.told.back().dwServiceSpecificExitCode, 1u);
}

}  // namespace
}  // namespace postwick::platform
