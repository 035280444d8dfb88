// Drives tests/support/network_manager_mock.py: a NetworkManager of python-dbusmock's on
// a private system bus of its own, started for the test and stopped with this object.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace postwick::dialup::fakes {

class NetworkManagerMock {
  public:
    NetworkManagerMock() {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        std::string python = "/usr/bin/python3";
        std::string script = POSTWICK_NETWORK_MANAGER_MOCK;
        char* argv[] = {python.data(), script.data(), nullptr};
        const int error = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        commands_ = toChild[1];
        replies_ = ::fdopen(fromChild[0], "r");
        if (error != 0) throw std::runtime_error("cannot start the NetworkManager mock");
        const std::string first = readLine();
        if (first.rfind("address ", 0) != 0)
            throw std::runtime_error("the NetworkManager mock did not start: '" + first + "'");
        address_ = first.substr(8);
    }
    ~NetworkManagerMock() {
        ::close(commands_);  // the end of its input: it stops the mock and the bus
        if (replies_ != nullptr) std::fclose(replies_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    NetworkManagerMock(const NetworkManagerMock&) = delete;
    NetworkManagerMock& operator=(const NetworkManagerMock&) = delete;

    const std::string& address() const { return address_; }

    std::string ask(const std::string& command) {
        const std::string line = command + "\n";
        if (::write(commands_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return {};
        return readLine();
    }
    // A new profile; its object path.
    std::string profile(const std::string& type, const std::string& name) {
        return ask("profile " + type + " " + name);
    }
    void plan(const std::string& profile, const std::string& mode, int reason = 0,
              int delayMs = 0) {
        ask("plan " + profile + " " + mode + " " + std::to_string(reason) + " " +
            std::to_string(delayMs));
    }
    // Activated by someone else than the program under test; the active connection's path.
    std::string activate(const std::string& profile) { return ask("activate " + profile); }
    void deactivate(const std::string& active) { ask("deactivate " + active); }
    // The profiles whose activation is up.
    std::vector<std::string> active() { return words(ask("active")); }
    // The active connection of the profile; empty when there is none.
    std::string activeConnection(const std::string& profile) {
        return ask("active-connection " + profile);
    }
    // The first argument of each call of the manager's method, by anyone.
    std::vector<std::string> calls(const std::string& method) {
        return words(ask("calls " + method));
    }

  private:
    std::string readLine() {
        std::string line;
        for (int c; replies_ != nullptr && (c = std::fgetc(replies_)) != EOF && c != '\n';)
            line.push_back(static_cast<char>(c));
        return line;
    }
    static std::vector<std::string> words(const std::string& line) {
        std::istringstream in(line);
        std::vector<std::string> result;
        for (std::string word; in >> word;) result.push_back(word);
        return result;
    }

    pid_t pid_ = 0;
    int commands_ = -1;
    std::FILE* replies_ = nullptr;
    std::string address_;
};

}  // namespace postwick::dialup::fakes
