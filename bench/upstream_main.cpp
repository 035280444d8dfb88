// postwick-upstream: a POP3 and SMTP server fast enough that it is never what a benchmark
// measures. One event loop per thread, each with its own listening sockets on the shared
// ports, so that the kernel spreads the connections and no loop needs a lock. Given a
// certificate, it also serves both over implicit TLS on two more ports.

#include <openssl/ssl.h>

#include <CLI/CLI.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <iostream>
#include <list>
#include <thread>

#include "mailboxes.h"
#include "upstream_sessions.h"

namespace postwick::bench {
namespace {

using asio::ip::tcp;
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// SO_REUSEPORT has to be set on a socket before it is bound if several sockets are to share one
// address and port, so the options go between open and bind. Each step throws on failure, which
// main reports and turns into exit code 1.
tcp::acceptor listenOn(asio::io_context& io, const tcp::endpoint& where) {
    tcp::acceptor acceptor(io);
    acceptor.open(where.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.set_option(ReusePort(true));
    acceptor.bind(where);
    acceptor.listen(asio::socket_base::max_listen_connections);
    return acceptor;
}

// Gives each connection a coroutine of its own and goes back to accepting without waiting for it
// to end. The acceptor is held by reference across every suspension, so it must stay alive at one
// address while the loop runs.
template <typename Serve>
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, Serve serve) {
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
        std::error_code error;
        tcp::socket socket =
            co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::operation_aborted) co_return;
        if (error) {
            // Out of descriptors and the like: the connection waits in the backlog.
            pause.expires_after(std::chrono::milliseconds(20));
            // Without this wait a lasting error would make the loop spin, since the next accept
            // would fail at once too. The result of the wait is not looked at: either way the next
            // round accepts again.
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
            continue;
        }
        // The session shares the acceptor's executor, hence the loop's one thread, so a blocking
        // call in one session would hold up all the others there.
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
    }
}

// The acceptors sit in a list because acceptLoop keeps references to them and a list never moves
// its elements, while a growing vector could. They are declared after io so that they are
// destroyed before the context they belong to.
struct Loop {
    asio::io_context io{1};
    std::list<tcp::acceptor> acceptors;
};

}  // namespace
}  // namespace postwick::bench

int main(int argc, char** argv) {
    using namespace postwick::bench;
    CLI::App app{"POP3 and SMTP upstream for the benchmarks"};
    std::string listen = "127.0.0.1";
    unsigned pop3Port = 0;
    unsigned smtpPort = 0;
    unsigned pop3sPort = 0;
    unsigned smtpsPort = 0;
    std::string tlsCert;
    std::string tlsKey;
    unsigned threads = 1;
    std::vector<std::string> mailboxDefinitions;
    app.add_option("--listen", listen, "address to listen on");
    app.add_option("--pop3-port", pop3Port, "POP3 port (0: any free one)");
    app.add_option("--smtp-port", smtpPort, "SMTP port (0: any free one)");
    app.add_option("--pop3s-port", pop3sPort, "POP3 over TLS port (0: any free one)");
    app.add_option("--smtps-port", smtpsPort, "SMTP over TLS port (0: any free one)");
    auto* certOption = app.add_option("--tls-cert", tlsCert,
                                      "PEM certificate chain for the TLS ports (without it, "
                                      "no TLS ports)")
                           ->check(CLI::ExistingFile);
    app.add_option("--tls-key", tlsKey, "PEM private key of that certificate")
        ->check(CLI::ExistingFile)
        ->needs(certOption);
    // With the needs above, certificate and key only come as a pair: either one alone is a usage
    // error.
    certOption->needs("--tls-key");
    app.add_option("--threads", threads, "event loops")->check(CLI::Range(1u, 256u));
    app.add_option("--mailbox", mailboxDefinitions,
                   "USER=SIZE,SIZE,... (K and M suffixes; * for every other user)");
    CLI11_PARSE(app, argc, argv);

    // Filled before any worker starts and only read by the sessions, so the loops share it without
    // a lock. It is declared ahead of loops and therefore outlives the coroutines that refer to
    // it.
    Mailboxes mailboxes;
    asio::ssl::context context(asio::ssl::context::tls_server);
    // Stays null without a certificate, which decides below whether a loop gets the two TLS
    // listeners.
    asio::ssl::context* tls = nullptr;
    try {
        for (const auto& definition : mailboxDefinitions) mailboxes.add(definition);
        if (!tlsCert.empty()) {
            SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
            context.use_certificate_chain_file(tlsCert);
            context.use_private_key_file(tlsKey, asio::ssl::context::pem);
            tls = &context;
        }
    } catch (const std::exception& error) {
        std::cerr << "postwick-upstream: " << error.what() << "\n";
        return 2;
    }

    // Signals go to the main thread only, which waits for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Must come before the workers start: a new thread inherits the mask of its creator, and
    // sigwait needs the signals blocked.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::unique_ptr<Loop>> loops;
    try {
        const auto address = asio::ip::make_address(listen);
        for (unsigned i = 0; i < threads; ++i) {
            auto loop = std::make_unique<Loop>();
            auto& pop3 = loop->acceptors.emplace_back(
                listenOn(loop->io, tcp::endpoint(address, static_cast<std::uint16_t>(pop3Port))));
            auto& smtp = loop->acceptors.emplace_back(
                listenOn(loop->io, tcp::endpoint(address, static_cast<std::uint16_t>(smtpPort))));
            // The port really bound is written back for the next round. With port 0 and two
            // threads, the first bind may yield 40001; the second loop then asks for 40001 instead
            // of another free port, and both share it.
            pop3Port = pop3.local_endpoint().port();
            smtpPort = smtp.local_endpoint().port();
            asio::co_spawn(loop->io,
                           acceptLoop(pop3,
                                      [&mailboxes](tcp::socket socket) {
                                          return servePop3(std::move(socket), mailboxes);
                                      }),
                           asio::detached);
            asio::co_spawn(
                loop->io,
                acceptLoop(smtp, [](tcp::socket socket) { return serveSmtp(std::move(socket)); }),
                asio::detached);
            if (tls) {
                auto& pop3s = loop->acceptors.emplace_back(listenOn(
                    loop->io, tcp::endpoint(address, static_cast<std::uint16_t>(pop3sPort))));
                auto& smtps = loop->acceptors.emplace_back(listenOn(
                    loop->io, tcp::endpoint(address, static_cast<std::uint16_t>(smtpsPort))));
                pop3sPort = pop3s.local_endpoint().port();
                smtpsPort = smtps.local_endpoint().port();
                asio::co_spawn(loop->io,
                               acceptLoop(pop3s,
                                          [&mailboxes, tls](tcp::socket socket) {
                                              return servePop3(std::move(socket), mailboxes, tls);
                                          }),
                               asio::detached);
                asio::co_spawn(loop->io,
                               acceptLoop(smtps,
                                          [tls](tcp::socket socket) {
                                              return serveSmtp(std::move(socket), tls);
                                          }),
                               asio::detached);
            }
            loops.push_back(std::move(loop));
        }
    } catch (const std::exception& error) {
        std::cerr << "postwick-upstream: cannot listen: " << error.what() << "\n";
        return 1;
    }
    // All sockets are listening by now, so whoever reads this line can connect even before the
    // workers run: the kernel queues the connection. The flush gets the line out at once when the
    // output is a pipe.
    std::cout << "pop3 " << pop3Port << " smtp " << smtpPort;
    if (tls) std::cout << " pop3s " << pop3sPort << " smtps " << smtpsPort;
    std::cout << std::endl;

    std::vector<std::thread> workers;
    for (auto& loop : loops) workers.emplace_back([&io = loop->io] { io.run(); });
    int signal = 0;
    sigwait(&stopSignals, &signal);
    // After stop(), run() returns without waiting for open conversations, which are cut off. The
    // joins must be done before loops is destroyed, as the workers use its contexts until then.
    for (auto& loop : loops) loop->io.stop();
    for (auto& worker : workers) worker.join();
    return 0;
}
