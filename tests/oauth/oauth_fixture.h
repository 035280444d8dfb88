// The real authorisation server (serve_oauth.py) for a test: started once, driven by a
// line of text a command, each answer one line of JSON.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace postwick::oauth {

class OAuthFixture {
  public:
    OAuthFixture() {
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) throw std::runtime_error("no pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            ::close(toChild[1]);
            ::close(fromChild[0]);
            ::execl(POSTWICK_PYTHON, POSTWICK_PYTHON, POSTWICK_SERVE_OAUTH, nullptr);
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in_ = ::fdopen(toChild[1], "w");
        out_ = ::fdopen(fromChild[0], "r");
        const auto started = readAnswer();
        issuer = started.at("issuer");
        tokenEndpoint = started.at("token_endpoint");
    }
    ~OAuthFixture() {
        std::fclose(in_);  // the script ends, and the server with it
        std::fclose(out_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    OAuthFixture(const OAuthFixture&) = delete;
    OAuthFixture& operator=(const OAuthFixture&) = delete;

    nlohmann::json ask(const std::string& command) {
        std::fputs((command + "\n").c_str(), in_);
        std::fflush(in_);
        return readAnswer();
    }

    std::string consent(const std::string& user) {
        return ask("consent " + user).at("refresh_token");
    }

    // The refresh grants that reached the token endpoint so far.
    std::size_t refreshRequests() {
        std::size_t count = 0;
        for (const auto& request : ask("requests"))
            if (request.value("path", "") == "/token" &&
                request.value("grant_type", "") == "refresh_token")
                ++count;
        return count;
    }

    std::string issuer;
    std::string tokenEndpoint;

  private:
    nlohmann::json readAnswer() {
        std::string line;
        for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) line += static_cast<char>(c);
        if (line.empty()) throw std::runtime_error("the authorisation server did not answer");
        return nlohmann::json::parse(line);
    }

    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

}  // namespace postwick::oauth
