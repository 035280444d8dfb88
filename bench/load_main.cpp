// postwick-load: drives POP3 and SMTP sessions against a server or relay and prints one
// line of JSON with what it measured. One event loop per thread; each loop owns its
// sessions, so nothing is shared on the hot path but a few counters.

#include <openssl/ssl.h>

#include <CLI/CLI.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "latency_summary.h"
#include "mail_client.h"
#include "mailboxes.h"
#include "message_text.h"

namespace postwick::bench {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Options {
    Protocol protocol = Protocol::pop3;
    tcp::endpoint target;
    std::vector<tcp::endpoint> targets;  // latency: each in turn
    Account account;
    unsigned threads = 1;
    unsigned concurrency = 64;
    double duration = 10;
    std::uint64_t size = 10 * 1024;  // a message sent with DATA
    std::size_t count = 20000;
    std::size_t warmup = 2000;
    std::size_t sessions = 10000;
    unsigned openConcurrency = 200;
    unsigned rounds = 1;
    double rate = 1024 * 1024;  // bytes per second
    unsigned message = 1;
    const ClientTls* tls = nullptr;  // implicit TLS to every target
};

std::int64_t nanosecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// One JSON object on one line; values are numbers or short texts without quotes.
class Report {
  public:
    Report& add(std::string_view key, double value) {
        field(key) << value;
        return *this;
    }
    Report& add(std::string_view key, std::uint64_t value) {
        field(key) << value;
        return *this;
    }
    Report& add(std::string_view key, std::string_view text) {
        std::string clean;
        for (const char c : text) clean += (c == '"' || c == '\\' || c < ' ') ? '?' : c;
        field(key) << '"' << clean << '"';
        return *this;
    }
    Report& add(std::string_view prefix, const LatencySummary& summary) {
        add(std::string(prefix) + "p50_us", summary.p50);
        add(std::string(prefix) + "p99_us", summary.p99);
        return add(std::string(prefix) + "max_us", summary.max);
    }
    void print() { std::cout << "{" << out_.str() << "}" << std::endl; }

  private:
    std::ostringstream& field(std::string_view key) {
        if (!first_) out_ << ", ";
        first_ = false;
        out_ << '"' << key << "\": ";
        return out_;
    }
    std::ostringstream out_;
    bool first_ = true;
};

template <typename Awaitable>
auto runAlone(Awaitable work) {
    asio::io_context io(1);
    auto future = asio::co_spawn(io, std::move(work), asio::use_future);
    io.run();
    return future.get();
}

// Runs `start(io, index)` on each of `threads` loops, each on its own thread, to the end.
template <typename Start>
void runOnThreads(unsigned threads, Start start) {
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
    for (unsigned i = 0; i < threads; ++i) start(*loops[i], i);
    std::vector<std::thread> workers;
    for (auto& loop : loops) workers.emplace_back([&io = *loop] { io.run(); });
    for (auto& worker : workers) worker.join();
}

// 1. Bulk: one big RETR, or one big DATA.
asio::awaitable<int> bulk(const Options& options) {
    const auto executor = co_await asio::this_coro::executor;
    MailClient client(executor, 256 * 1024, options.tls);
    const std::string body = options.protocol == Protocol::smtp ? dataBody(options.size) : "";
    bool ok = co_await client.open(options.target, options.protocol, options.account);
    if (!ok) {
        Report().add("error", client.failure()).print();
        co_return 1;
    }
    std::uint64_t bytes = 0;
    Clock::time_point start;
    if (options.protocol == Protocol::imap) {
        ok = co_await client.imap("S SELECT INBOX\r\n");
        if (!ok) {
            Report().add("error", client.failure()).print();
            co_return 1;
        }
        start = Clock::now();
        const auto received = co_await client.fetch(options.message);
        if (!received) {
            Report().add("error", client.failure()).print();
            co_return 1;
        }
        bytes = *received;
    } else if (options.protocol == Protocol::pop3) {
        start = Clock::now();
        const auto received = co_await client.retrieve(options.message);
        if (!received) {
            Report().add("error", client.failure()).print();
            co_return 1;
        }
        bytes = *received;
    } else {
        ok = co_await client.smtp(options.account.mailCommand, '2');
        if (ok) ok = co_await client.smtp("RCPT TO:<postmaster@bench.example>\r\n", '2');
        if (ok) ok = co_await client.smtp("DATA\r\n", '3');
        if (!ok) {
            Report().add("error", client.failure()).print();
            co_return 1;
        }
        start = Clock::now();
        // The body and its end-of-data line go as one command whose reply must be 2xx.
        ok = co_await client.smtp(body, '2');
        if (!ok) {
            Report().add("error", client.failure()).print();
            co_return 1;
        }
        bytes = body.size();
    }
    const double seconds = secondsBetween(start, Clock::now());
    const std::string tls = client.stream().tlsVersion();
    co_await client.quit(options.protocol);
    Report report;
    report.add("bytes", bytes)
        .add("seconds", seconds)
        .add("mib_per_s", static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds);
    if (!tls.empty()) report.add("tls", tls);
    report.print();
    co_return 0;
}

// 2. Session rate: complete sessions back to back on every client until the time is up.
struct Tally {
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    std::string firstFailure;
    std::vector<std::int64_t> latencies;
};

asio::awaitable<void> sessionLoop(const Options& options, const std::string& body,
                                  Clock::time_point deadline, Tally& tally) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    while (Clock::now() < deadline) {
        const auto start = Clock::now();
        MailClient client(executor, 16 * 1024, options.tls);
        bool ok = co_await client.open(options.target, options.protocol, options.account);
        if (ok && options.protocol == Protocol::pop3) ok = co_await client.pop3("STAT\r\n");
        if (ok && options.protocol == Protocol::imap)
            ok = co_await client.imap("S SELECT INBOX\r\n");
        if (ok && options.protocol == Protocol::imap) {
            const auto fetched = co_await client.fetch(options.message);
            ok = fetched.has_value();
        }
        if (ok && options.protocol == Protocol::smtp)
            ok = co_await client.sendMail(options.account, body);
        if (ok) ok = co_await client.quit(options.protocol);
        const auto end = Clock::now();
        if (end > deadline) break;  // only sessions that ended inside the window count
        if (ok) {
            ++tally.completed;
            tally.latencies.push_back(nanosecondsBetween(start, end));
        } else {
            ++tally.failed;
            if (tally.firstFailure.empty()) tally.firstFailure = client.failure();
            // A refusing server would otherwise be hammered in a tight loop.
            pause.expires_after(std::chrono::milliseconds(1));
            std::error_code ignored;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }
}

int sessions(const Options& options) {
    const std::string body = dataBody(options.size);
    std::vector<Tally> tallies(options.threads);
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(options.duration));
    runOnThreads(options.threads, [&](asio::io_context& io, unsigned index) {
        for (unsigned c = index; c < options.concurrency; c += options.threads) {
            asio::co_spawn(io, sessionLoop(options, body, deadline, tallies[index]),
                           asio::detached);
        }
    });
    Tally all;
    for (auto& tally : tallies) {
        all.completed += tally.completed;
        all.failed += tally.failed;
        if (all.firstFailure.empty()) all.firstFailure = tally.firstFailure;
        all.latencies.insert(all.latencies.end(), tally.latencies.begin(), tally.latencies.end());
    }
    const auto summary = summarize(all.latencies);
    Report report;
    report.add("sessions", all.completed)
        .add("failed", all.failed)
        .add("seconds", options.duration)
        .add("per_second", static_cast<double>(all.completed) / options.duration)
        .add("session_", summary);
    if (!all.firstFailure.empty()) report.add("first_failure", all.firstFailure);
    report.print();
    return all.completed > 0 && all.failed == 0 ? 0 : 1;
}

// 3. Latency: NOOP round trips, one after the other, on one identified session per target.
// With several targets the round trips take turns, so that whatever else the machine does
// meanwhile weighs on every target alike.
asio::awaitable<int> latency(const Options& options) {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<std::unique_ptr<MailClient>> clients;
    for (const auto& target : options.targets) {
        clients.push_back(std::make_unique<MailClient>(executor, 16 * 1024, options.tls));
        const bool ok = co_await clients.back()->open(target, options.protocol, options.account);
        if (!ok) {
            Report().add("error", clients.back()->failure()).print();
            co_return 1;
        }
    }
    std::vector<std::vector<std::int64_t>> samples(clients.size());
    for (auto& list : samples) list.reserve(options.count);
    for (std::size_t i = 0; i < options.warmup + options.count; ++i) {
        for (std::size_t t = 0; t < clients.size(); ++t) {
            auto& client = *clients[t];
            bool ok = false;
            const auto start = Clock::now();
            if (options.protocol == Protocol::pop3) {
                ok = co_await client.pop3("NOOP\r\n");
            } else {
                ok = co_await client.smtp("NOOP\r\n", '2');
            }
            const auto end = Clock::now();
            if (!ok) {
                Report().add("error", client.failure()).print();
                co_return 1;
            }
            if (i >= options.warmup) samples[t].push_back(nanosecondsBetween(start, end));
        }
    }
    for (auto& client : clients) co_await client->quit(options.protocol);
    Report report;
    report.add("round_trips", static_cast<std::uint64_t>(options.count));
    for (std::size_t t = 0; t < samples.size(); ++t) {
        report.add(samples.size() == 1 ? std::string() : "t" + std::to_string(t) + "_",
                   summarize(samples[t]));
    }
    report.print();
    co_return 0;
}

// 4. Scale: many identified sessions held idle; on a line from standard input all of them
// send one command at once (POP3 STAT, SMTP and IMAP NOOP), and again for each further
// round once all are answered.
struct IdleShared {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> ready{0};
    std::atomic<std::size_t> refused{0};
    std::atomic<std::size_t> answered{0};
    std::atomic<std::size_t> unanswered{0};
    std::atomic<std::size_t> ended{0};
    std::atomic<std::int64_t> lastAnswer{0};  // nanoseconds after the go
    Clock::time_point go;
    std::mutex mutex;
    std::condition_variable changed;
    std::string firstFailure;

    void note(std::atomic<std::size_t>& counter, const std::string& failure = {}) {
        std::lock_guard lock(mutex);
        ++counter;
        if (!failure.empty() && firstFailure.empty()) firstFailure = failure;
        changed.notify_all();
    }
};

struct IdleLoop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::steady_timer go{io, Clock::time_point::max()};
    asio::steady_timer done{io, Clock::time_point::max()};
    std::vector<std::int64_t> latencies;
};

// A session that fails a STAT takes no part in later rounds.
asio::awaitable<bool> idleCommand(MailClient& client, Protocol protocol) {
    if (protocol == Protocol::smtp) co_return co_await client.smtp("NOOP\r\n", '2');
    if (protocol == Protocol::imap) co_return co_await client.imap("n NOOP\r\n");
    co_return co_await client.pop3("STAT\r\n");
}

asio::awaitable<void> holdIdle(std::unique_ptr<MailClient> client, Protocol protocol,
                               unsigned rounds, IdleLoop& loop, IdleShared& shared) {
    std::error_code ignored;
    bool ok = true;
    for (unsigned round = 0; ok && round < rounds; ++round) {
        co_await loop.go.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        ok = co_await idleCommand(*client, protocol);
        const auto after = nanosecondsBetween(shared.go, Clock::now());
        if (ok) {
            loop.latencies.push_back(after);
            std::int64_t last = shared.lastAnswer.load();
            while (after > last && !shared.lastAnswer.compare_exchange_weak(last, after)) {
            }
        }
        // Before the next wait is queued: the next round's go comes after this note.
        shared.note(ok ? shared.answered : shared.unanswered, client->failure());
    }
    if (ok) {
        co_await loop.done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        co_await client->quit(protocol);
    }
    client->close();
    shared.note(shared.ended);
}

asio::awaitable<void> openIdle(const Options& options, IdleLoop& loop, IdleShared& shared) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        if (shared.next.fetch_add(1) >= options.sessions) co_return;
        auto client = std::make_unique<MailClient>(executor, 1024, options.tls);
        const bool ok = co_await client->open(options.target, options.protocol, options.account);
        if (ok) {
            asio::co_spawn(
                executor,
                holdIdle(std::move(client), options.protocol, options.rounds, loop, shared),
                asio::detached);
            shared.note(shared.ready);
        } else {
            shared.note(shared.refused, client->failure());
        }
    }
}

int idle(const Options& options) {
    IdleShared shared;
    std::vector<std::unique_ptr<IdleLoop>> loops;
    for (unsigned i = 0; i < options.threads; ++i) loops.push_back(std::make_unique<IdleLoop>());
    const auto openStart = Clock::now();
    for (unsigned i = 0; i < options.openConcurrency; ++i) {
        auto& loop = *loops[i % loops.size()];
        asio::co_spawn(loop.io, openIdle(options, loop, shared), asio::detached);
    }
    std::vector<std::thread> workers;
    for (auto& loop : loops) workers.emplace_back([&io = loop->io] { io.run(); });

    const auto waitFor = [&](auto condition, std::chrono::seconds bound) {
        std::unique_lock lock(shared.mutex);
        return shared.changed.wait_for(lock, bound, condition);
    };
    waitFor([&] { return shared.ready + shared.refused >= options.sessions; },
            std::chrono::seconds(600));
    const std::size_t ready = shared.ready;
    {
        Report report;
        report.add("event", "ready")
            .add("ready", static_cast<std::uint64_t>(ready))
            .add("refused", static_cast<std::uint64_t>(shared.refused.load()))
            .add("open_seconds", secondsBetween(openStart, Clock::now()));
        std::lock_guard lock(shared.mutex);
        if (!shared.firstFailure.empty()) report.add("first_failure", shared.firstFailure);
        report.print();
    }

    std::string line;
    std::getline(std::cin, line);
    bool allBack = true;
    std::vector<double> roundSeconds;
    for (unsigned round = 0; round < options.rounds && allBack; ++round) {
        const std::size_t taking = ready - shared.unanswered;
        const std::size_t target = shared.answered + shared.unanswered + taking;
        shared.lastAnswer = 0;
        shared.go = Clock::now();
        for (auto& loop : loops) asio::post(loop->io, [&loop] { loop->go.cancel(); });
        allBack = waitFor([&] { return shared.answered + shared.unanswered >= target; },
                          std::chrono::seconds(300));
        roundSeconds.push_back(static_cast<double>(shared.lastAnswer.load()) / 1e9);
    }

    std::vector<std::int64_t> latencies;
    for (auto& loop : loops) {
        asio::post(loop->io, [&loop, &latencies, &shared] {
            std::lock_guard lock(shared.mutex);
            latencies.insert(latencies.end(), loop->latencies.begin(), loop->latencies.end());
            loop->done.cancel();
            loop->work.reset();
        });
    }
    waitFor([&] { return shared.ended >= ready; }, std::chrono::seconds(120));
    for (auto& loop : loops) loop->io.stop();
    for (auto& worker : workers) worker.join();

    Report report;
    report.add("sessions", static_cast<std::uint64_t>(options.sessions))
        .add("ready", static_cast<std::uint64_t>(ready))
        .add("rounds", static_cast<std::uint64_t>(roundSeconds.size()))
        .add("answered", static_cast<std::uint64_t>(shared.answered.load()))
        .add("unanswered", static_cast<std::uint64_t>(shared.unanswered.load()))
        .add("all_back", static_cast<std::uint64_t>(allBack ? 1 : 0))
        .add("seconds", roundSeconds.empty() ? 0.0 : roundSeconds.front())
        .add("stat_", summarize(latencies));
    std::string each;
    for (const double seconds : roundSeconds) {
        if (!each.empty()) each += ",";
        each += std::to_string(seconds);
    }
    report.add("round_seconds", each);
    if (!shared.firstFailure.empty()) report.add("first_failure", shared.firstFailure);
    report.print();
    return ready == options.sessions && shared.unanswered == 0 ? 0 : 1;
}

// 5. Slow reader: RETR read at a fixed rate, cut after the duration.
asio::awaitable<int> slow(const Options& options) {
    const auto executor = co_await asio::this_coro::executor;
    MailClient client(executor, 16 * 1024, options.tls);
    const std::string command = "RETR " + std::to_string(options.message) + "\r\n";
    bool ok = co_await client.open(options.target, Protocol::pop3, options.account);
    if (ok) ok = co_await client.pop3(command);
    if (!ok) {
        Report().add("error", client.failure()).print();
        co_return 1;
    }
    auto& stream = client.stream();
    TerminatorScan scan;
    asio::steady_timer pace(executor);
    const auto start = Clock::now();
    const auto stop = start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(options.duration));
    std::uint64_t received = 0;
    bool complete = false;
    while (Clock::now() < stop) {
        const auto chunk = stream.pending();
        const auto end = scan.feed(chunk);
        received += end == TerminatorScan::npos ? chunk.size() : end;
        stream.consume(chunk.size());
        if (end != TerminatorScan::npos) {
            complete = true;
            break;
        }
        // Ahead of the rate: wait until the bytes so far are due.
        const auto due =
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        static_cast<double>(received) / options.rate));
        if (due > Clock::now()) {
            pace.expires_at(std::min(due, stop));
            std::error_code ignored;
            co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            if (Clock::now() >= stop) break;
        }
        ok = co_await stream.readMore();
        if (!ok) {
            Report().add("error", "connection ended during RETR").print();
            co_return 1;
        }
    }
    const double seconds = secondsBetween(start, Clock::now());
    client.close();
    Report()
        .add("bytes", received)
        .add("seconds", seconds)
        .add("mib_per_s", static_cast<double>(received) / (1024.0 * 1024.0) / seconds)
        .add("complete", static_cast<std::uint64_t>(complete ? 1 : 0))
        .print();
    co_return 0;
}

tcp::endpoint parseTarget(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw std::invalid_argument("target is HOST:PORT");
    auto host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return {asio::ip::make_address(host),
            static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1)))};
}

}  // namespace
}  // namespace postwick::bench

int main(int argc, char** argv) {
    using namespace postwick::bench;
    CLI::App app{"Load for POP3, SMTP and IMAP servers and relays; prints one line of JSON"};
    std::string mode;
    std::string protocol = "pop3";
    std::vector<std::string> targets;
    std::string user = "user";
    std::string password = "secret";
    std::string sender;
    std::string route = "login";
    std::string size = "10K";
    std::string tlsCa;
    std::string tlsName;
    Options options;
    app.add_option("mode", mode, "bulk, sessions, latency, idle or slow")
        ->required()
        ->check(CLI::IsMember({"bulk", "sessions", "latency", "idle", "slow"}));
    app.add_option("--protocol", protocol)->check(CLI::IsMember({"pop3", "smtp", "imap"}));
    app.add_option("--target", targets, "HOST:PORT (latency: repeatable)")->required();
    app.add_option("--user", user);
    app.add_option("--password", password);
    app.add_option("--sender", sender, "MAIL FROM address (default: USER@bench.example)");
    app.add_option("--route", route, "SMTP: identified by AUTH LOGIN, or by the sender alone")
        ->check(CLI::IsMember({"login", "sender"}));
    app.add_option("--threads", options.threads)->check(CLI::Range(1u, 256u));
    app.add_option("--concurrency", options.concurrency, "sessions: clients at once");
    app.add_option("--duration", options.duration, "sessions, slow: seconds");
    app.add_option("--size", size, "bytes sent with DATA (K and M suffixes)");
    app.add_option("--count", options.count, "latency: round trips measured");
    app.add_option("--warmup", options.warmup, "latency: round trips not measured");
    app.add_option("--sessions", options.sessions, "idle: sessions held");
    app.add_option("--open-concurrency", options.openConcurrency, "idle: sessions opened at once");
    app.add_option("--rounds", options.rounds, "idle: times every session sends STAT, all at once")
        ->check(CLI::Range(1u, 1000u));
    app.add_option("--rate", options.rate, "slow: bytes per second");
    app.add_option("--message", options.message, "bulk, slow: message number to RETR");
    app.add_option("--tls-ca", tlsCa,
                   "implicit TLS to the target, whose certificate must verify against this "
                   "PEM file")
        ->check(CLI::ExistingFile);
    app.add_option("--tls-name", tlsName,
                   "with --tls-ca: the name the certificate must carry (default: the "
                   "target's address)");
    CLI11_PARSE(app, argc, argv);

    std::signal(SIGPIPE, SIG_IGN);
    try {
        options.protocol = protocol == "smtp"   ? Protocol::smtp
                           : protocol == "imap" ? Protocol::imap
                                                : Protocol::pop3;
        for (const auto& target : targets) options.targets.push_back(parseTarget(target));
        if (options.targets.size() > 1 && mode != "latency")
            throw std::invalid_argument("only latency takes more than one --target");
        options.target = options.targets.front();
        options.size = parseSize(size);
        if (sender.empty()) sender = user + "@bench.example";
        options.account = makeAccount(user, password, sender);
        options.account.login = route == "login";
        if (options.openConcurrency == 0) options.openConcurrency = 1;
    } catch (const std::exception& error) {
        std::cerr << "postwick-load: " << error.what() << "\n";
        return 2;
    }
    asio::ssl::context context(asio::ssl::context::tls_client);
    ClientTls tls;
    if (!tlsCa.empty()) {
        SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
        std::error_code error;
        context.load_verify_file(tlsCa, error);
        if (error) {
            std::cerr << "postwick-load: --tls-ca " << tlsCa << ": " << error.message() << "\n";
            return 2;
        }
        tls.context = &context;
        tls.host = tlsName.empty() ? options.target.address().to_string() : tlsName;
        options.tls = &tls;
    }
    if (mode == "bulk") return runAlone(bulk(options));
    if (mode == "sessions") return sessions(options);
    if (mode == "latency") return runAlone(latency(options));
    if (mode == "idle") return idle(options);
    return runAlone(slow(options));
}
