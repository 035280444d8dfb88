// The RAS backend against a scripted stand-in for the dial-up API (Wine's own functions
// are stubs), and against rasapi32.dll itself only to see that its calls are reached.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dialup/ras_backend.h"

namespace postwick::dialup {
namespace {

using namespace std::chrono_literals;

// What the stand-in answers and what it was asked. One at a time: the functions of the
// table are plain functions.
struct Script {
    std::vector<std::wstring> entries;
    std::vector<std::wstring> up;  // connections up before anything is dialled
    // The states a dial passes, sent from a thread of the API's own after RasDial has
    // returned; an error ends it.
    std::vector<RASCONNSTATE> states;
    DWORD dialError = 0;
    bool silent = false;       // a dial that never hears back
    int goingAfterHangUp = 0;  // looks at the status that still find it there
    std::atomic<bool> connected{false};
    std::atomic<int> hangUps{0};
    std::atomic<int> dials{0};
    std::atomic<int> looksAfterHangUp{0};
    std::atomic<bool> hungUp{false};
    std::thread events;
};
Script* script = nullptr;
const auto dialled = reinterpret_cast<HRASCONN>(0x51);
const auto theirs = reinterpret_cast<HRASCONN>(0x77);

DWORD WINAPI enumEntries(LPCWSTR, LPCWSTR, LPRASENTRYNAMEW into, LPDWORD bytes, LPDWORD count) {
    const DWORD needed = DWORD(script->entries.size() * sizeof(RASENTRYNAMEW));
    if (into->dwSize != sizeof(RASENTRYNAMEW)) return ERROR_INVALID_SIZE;
    if (*bytes < needed) {
        *bytes = needed;
        return ERROR_BUFFER_TOO_SMALL;
    }
    for (std::size_t i = 0; i < script->entries.size(); ++i)
        wcscpy(into[i].szEntryName, script->entries[i].c_str());
    *count = DWORD(script->entries.size());
    return ERROR_SUCCESS;
}

DWORD WINAPI getEntryDialParams(LPCWSTR, LPRASDIALPARAMSW params, LPBOOL password) {
    wcscpy(params->szUserName, L"office");
    wcscpy(params->szPassword, L"secret");
    *password = TRUE;
    return ERROR_SUCCESS;
}

DWORD WINAPI dial(LPRASDIALEXTENSIONS, LPCWSTR, LPRASDIALPARAMSW params, DWORD notifierType,
                  LPVOID notifier, LPHRASCONN connection) {
    ++script->dials;
    EXPECT_EQ(notifierType, 2u);
    EXPECT_STREQ(params->szUserName, L"office");
    *connection = dialled;
    if (script->silent) return ERROR_SUCCESS;
    const auto event = reinterpret_cast<RASDIALFUNC2>(notifier);
    script->events = std::thread([event, id = params->dwCallbackId] {
        std::this_thread::sleep_for(20ms);
        for (const auto state : script->states)
            if (!event(id, 0, dialled, WM_RASDIALEVENT, state, 0, 0)) return;
        if (script->dialError) {
            event(id, 0, dialled, WM_RASDIALEVENT, RASCS_OpenPort, script->dialError, 0);
            return;
        }
        script->connected = true;
        event(id, 0, dialled, WM_RASDIALEVENT, RASCS_Connected, 0, 0);
    });
    return ERROR_SUCCESS;
}

DWORD WINAPI getConnectStatus(HRASCONN connection, LPRASCONNSTATUSW status) {
    if (connection == theirs) {
        status->rasconnstate = RASCS_Connected;
        return ERROR_SUCCESS;
    }
    if (connection != dialled) return ERROR_INVALID_HANDLE;
    if (script->hungUp) {
        if (script->looksAfterHangUp++ >= script->goingAfterHangUp) return ERROR_INVALID_HANDLE;
        status->rasconnstate = RASCS_Disconnected;
        return ERROR_SUCCESS;
    }
    status->rasconnstate = script->connected ? RASCS_Connected : RASCS_OpenPort;
    return ERROR_SUCCESS;
}

DWORD WINAPI hangUp(HRASCONN connection) {
    ++script->hangUps;
    EXPECT_EQ(connection, dialled);
    script->connected = false;
    script->hungUp = true;
    return ERROR_SUCCESS;
}

DWORD WINAPI enumConnections(LPRASCONNW into, LPDWORD bytes, LPDWORD count) {
    std::vector<std::pair<std::wstring, HRASCONN>> up;
    for (const auto& name : script->up) up.emplace_back(name, theirs);
    if (script->connected) up.emplace_back(L"dialled", dialled);
    const DWORD needed = DWORD(up.size() * sizeof(RASCONNW));
    if (*bytes < needed) {
        *bytes = needed;
        return ERROR_BUFFER_TOO_SMALL;
    }
    for (std::size_t i = 0; i < up.size(); ++i) {
        wcscpy(into[i].szEntryName, up[i].first.c_str());
        into[i].hrasconn = up[i].second;
    }
    *count = DWORD(up.size());
    return ERROR_SUCCESS;
}

DWORD WINAPI getErrorString(UINT error, LPWSTR into, DWORD size) {
    if (error != ERROR_NO_ANSWER) return ERROR_INVALID_PARAMETER;
    wcsncpy(into, L"The remote computer did not respond.", size);
    return ERROR_SUCCESS;
}

RasApi fake() {
    return {enumEntries, getEntryDialParams, dial,          getConnectStatus,
            hangUp,      enumConnections,    getErrorString};
}

class RasBackendTest : public ::testing::Test {
  protected:
    void SetUp() override { script = &script_; }
    void TearDown() override {
        if (script_.events.joinable()) script_.events.join();
        script = nullptr;
    }

    RasSettings quick() {
        RasSettings settings;
        settings.dialTimeout = 2s;
        settings.hangUpTimeout = 2s;
        settings.hangUpPoll = 5ms;
        return settings;
    }

    Script script_;
};

// In the API's order, however long the list and whatever the names' characters.
TEST_F(RasBackendTest, EntriesComeInTheOrderTheSystemGives) {
    script_.entries = {L"Zeta DSL", L"B\u00fcro modem", L"Alpha VPN", L"4", L"5", L"6"};
    RasBackend backend(fake(), quick());
    EXPECT_EQ(backend.listEntries(), (std::vector<std::string>{"Zeta DSL", "B\xc3\xbcro modem",
                                                               "Alpha VPN", "4", "5", "6"}));
}

// Up once the API says connected, and for as long as its status says so.
TEST_F(RasBackendTest, ADialIsUpWhenConnectedAndWhileTheStatusSaysSo) {
    script_.states = {RASCS_OpenPort, RASCS_ConnectDevice, RASCS_Authenticate};
    RasBackend backend(fake(), quick());
    const auto outcome = backend.dial("dialled");
    ASSERT_EQ(outcome.result, 0) << outcome.failure;
    ASSERT_NE(outcome.handle, 0);
    EXPECT_TRUE(backend.linkUp(outcome.handle));
    EXPECT_TRUE(backend.remoteAccessUp());
    script_.connected = false;  // the line dropped
    EXPECT_FALSE(backend.linkUp(outcome.handle));
}

// A failed dial is told in the system's words, and its half-made connection is hung up.
TEST_F(RasBackendTest, AFailedDialIsToldInWordsAndHungUp) {
    script_.states = {RASCS_OpenPort};
    script_.dialError = ERROR_NO_ANSWER;
    RasBackend backend(fake(), quick());
    const auto outcome = backend.dial("dialled");
    EXPECT_EQ(outcome.result, ERROR_NO_ANSWER);
    EXPECT_EQ(outcome.handle, 0);
    EXPECT_EQ(outcome.failure, "The remote computer did not respond.");
    EXPECT_EQ(script_.hangUps, 1);
    EXPECT_EQ(backend.describeFailure(12345), "error 12345");
}

// RasHangUp returns before the line is down; the hang-up is over only once it is gone.
TEST_F(RasBackendTest, AHangUpWaitsUntilTheConnectionIsGone) {
    script_.goingAfterHangUp = 5;
    RasBackend backend(fake(), quick());
    const auto outcome = backend.dial("dialled");
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(backend.hangUp(outcome.handle), 0);
    EXPECT_EQ(script_.hangUps, 1);
    EXPECT_GT(script_.looksAfterHangUp, script_.goingAfterHangUp);
    EXPECT_FALSE(backend.linkUp(outcome.handle));
}

// An entry that someone else brought up is used, not dialled, and not hung up.
TEST_F(RasBackendTest, AConnectionUpBeforeTheDialIsLeftUp) {
    script_.up = {L"Office line"};
    RasBackend backend(fake(), quick());
    EXPECT_TRUE(backend.remoteAccessUp());
    const auto outcome = backend.dial("Office line");
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(script_.dials, 0);
    EXPECT_TRUE(backend.linkUp(outcome.handle));
    EXPECT_EQ(backend.hangUp(outcome.handle), leftUp);
    EXPECT_EQ(script_.hangUps, 0);
}

// A dial that hears nothing ends at the interrupt (or the timeout), and is hung up.
TEST_F(RasBackendTest, ADialThatHearsNothingEndsAtTheInterruptAndTheTimeout) {
    script_.silent = true;
    {
        RasBackend backend(fake(), quick());
        std::thread interrupter([&] {
            std::this_thread::sleep_for(50ms);
            backend.interrupt();
        });
        const auto started = std::chrono::steady_clock::now();
        const auto outcome = backend.dial("dialled");
        interrupter.join();
        EXPECT_EQ(outcome.result, ERROR_USER_DISCONNECTION);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        EXPECT_EQ(backend.dial("dialled").result, ERROR_USER_DISCONNECTION) << "later dials too";
    }
    script_.hungUp = false;
    auto settings = quick();
    settings.dialTimeout = 100ms;
    RasBackend backend(fake(), settings);
    EXPECT_EQ(backend.dial("dialled").result, ERROR_TIMEOUT);
    EXPECT_EQ(script_.hangUps, 2);
}

// rasapi32.dll itself: its functions are there and answer. Wine's list no entries.
TEST(RasSystemApi, TheSystemsFunctionsAreReached) {
    const auto api = RasApi::system();
    ASSERT_TRUE(api.complete());
    RasBackend backend(api);
    EXPECT_EQ(backend.configurationProblem(), "");
    std::vector<std::string> entries;
    try {
        entries = backend.listEntries();
    } catch (const std::system_error& error) {
        ADD_FAILURE() << error.what();
    }
    std::cout << "phonebook entries: " << entries.size() << "\n";
    EXPECT_FALSE(backend.remoteAccessUp());
}

}  // namespace
}  // namespace postwick::dialup
