// postwick-splice-probe: a plain port forward that moves every byte with splice() through
// a pipe, two blocking threads a connection, one for each direction. It reads no protocol,
// so it is the bound that a relay splicing on the same path can reach.
//
//     postwick-splice-probe [--pipe-size BYTES] PORT [PORT ...]
//
// listens on 127.0.0.1 on a free port for each PORT, forwards to 127.0.0.1:PORT, and
// prints "forward LISTEN TARGET" for each on one line once all listen.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Postwick's own pipes hold as much (src/net/pipe_pool.h), so the two compare alike.
std::size_t pipeSize = 256 * 1024;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Until either side ends; then the writing half of `to` is shut, as a relay passes an end.
void pump(int from, int to) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        shutdown(to, SHUT_WR);
        return;
    }
    fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(pipeSize));
    for (;;) {
        const ssize_t in = splice(from, nullptr, ends[1], nullptr, pipeSize, SPLICE_F_MOVE);
        if (in < 0 && errno == EINTR) continue;
        if (in <= 0) break;
        ssize_t left = in;
        while (left > 0) {
            const ssize_t out = splice(ends[0], nullptr, to, nullptr, left, SPLICE_F_MOVE);
            if (out < 0 && errno == EINTR) continue;
            if (out <= 0) {
                left = -1;
                break;
            }
            left -= out;
        }
        if (left < 0) break;
    }
    close(ends[0]);
    close(ends[1]);
    shutdown(to, SHUT_WR);
    shutdown(from, SHUT_RD);
}

void forward(int client, std::uint16_t target) {
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = loopback(target);
    if (server < 0 ||
        connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (server >= 0) close(server);
        close(client);
        return;
    }
    const int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread back([client, server] { pump(server, client); });
    pump(client, server);
    back.join();
    close(client);
    close(server);
}

int listenOn(std::uint16_t& port) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto address = loopback(0);
    socklen_t length = sizeof address;
    if (listener < 0 ||
        bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1024) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("postwick-splice-probe: listen");
        std::exit(1);
    }
    port = ntohs(address.sin_port);
    return listener;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::uint16_t> targets;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--pipe-size" && i + 1 < argc) {
            pipeSize = std::strtoul(argv[++i], nullptr, 10);
        } else if (const auto port = std::strtoul(word.c_str(), nullptr, 10);
                   port > 0 && port < 65536) {
            targets.push_back(static_cast<std::uint16_t>(port));
        } else {
            std::cerr << "usage: postwick-splice-probe [--pipe-size BYTES] PORT [PORT ...]\n";
            return 2;
        }
    }
    if (targets.empty()) {
        std::cerr << "usage: postwick-splice-probe [--pipe-size BYTES] PORT [PORT ...]\n";
        return 2;
    }
    std::vector<std::thread> acceptors;
    std::string line;
    for (const auto target : targets) {
        std::uint16_t port = 0;
        const int listener = listenOn(port);
        line += (line.empty() ? "" : " ") + std::string("forward ") + std::to_string(port) + " " +
                std::to_string(target);
        acceptors.emplace_back([listener, target] {
            for (;;) {
                const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) {
                    if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
                    return;
                }
                std::thread(forward, client, target).detach();
            }
        });
    }
    std::cout << line << std::endl;
    for (auto& acceptor : acceptors) acceptor.join();
}
