#include "exposition.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace postwick::metrics {
namespace {

constexpr std::array<std::string_view, protocolCount> protocols = {"pop3", "smtp", "imap"};
constexpr std::array<std::string_view, refusalCount> refusals = {"limits", "access", "busy",
                                                                 "shutting_down"};
constexpr std::array<std::string_view, loginResultCount> loginResults = {
    "routed", "unknown_account", "server_refused", "server_unreachable", "temporary_failure"};
constexpr std::array<std::string_view, 2> directions = {"from_client", "from_server"};
constexpr std::array<std::string_view, 2> dialResults = {"up", "failed"};
constexpr std::array<std::string_view, 2> readResults = {"ok", "failed"};
constexpr std::array<std::string_view, 2> tlsSides = {"client", "server"};
constexpr std::array<std::string_view, 2> tlsResults = {"ok", "failed"};

class Writer {
  public:
    void head(std::string_view name, std::string_view type, std::string_view help) {
        text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
        text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    }
    // `labels` is `a="x",b="y"` or empty.
    template <typename Number>
    void sample(std::string_view name, std::string_view labels, Number value) {
        text_.append(name);
        if (!labels.empty()) text_.append("{").append(labels).append("}");
        text_.append(" ").append(number(value)).append("\n");
    }
    std::string take() { return std::move(text_); }

  private:
    static std::string number(std::uint64_t value) { return std::to_string(value); }
    static std::string number(std::int64_t value) { return std::to_string(value); }
    static std::string number(double value) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.6f", value);  // the sum is whole microseconds
        return buffer;
    }

    std::string text_;
};

std::string label(std::string_view name, std::string_view value) {
    std::string text(name);
    return text.append("=\"").append(value).append("\"");
}

std::string labels(std::string_view a, std::string_view av, std::string_view b,
                   std::string_view bv) {
    return label(a, av) + "," + label(b, bv);
}

}  // namespace

std::string exposition(const Registry& table, std::string_view version) {
    Writer out;
    out.head("postwick_connections_total", "counter", "Client connections accepted.");
    for (std::size_t p = 0; p < protocolCount; ++p)
        out.sample("postwick_connections_total", label("protocol", protocols[p]),
                   table.connections[p].value());

    out.head("postwick_refused_total", "counter",
             "Client connections turned away before their conversation began.");
    for (std::size_t p = 0; p < protocolCount; ++p)
        for (std::size_t r = 0; r < refusalCount; ++r)
            out.sample("postwick_refused_total",
                       labels("protocol", protocols[p], "reason", refusals[r]),
                       table.refused[p][r].value());

    out.head("postwick_sessions", "gauge", "Client sessions open now.");
    for (std::size_t p = 0; p < protocolCount; ++p)
        out.sample("postwick_sessions", label("protocol", protocols[p]), table.sessions[p].value());

    out.head("postwick_logins_total", "counter", "Logins, by how they ended.");
    for (std::size_t p = 0; p < protocolCount; ++p)
        for (std::size_t r = 0; r < loginResultCount; ++r)
            out.sample("postwick_logins_total",
                       labels("protocol", protocols[p], "result", loginResults[r]),
                       table.logins[p][r].value());

    out.head("postwick_relayed_bytes_total", "counter", "Bytes of ended sessions, each way.");
    for (std::size_t p = 0; p < protocolCount; ++p)
        for (std::size_t d = 0; d < 2; ++d)
            out.sample("postwick_relayed_bytes_total",
                       labels("protocol", protocols[p], "direction", directions[d]),
                       table.relayedBytes[p][d].value());

    out.head("postwick_session_duration_seconds", "histogram",
             "How long sessions that reached a server lasted.");
    std::uint64_t below = 0;
    const auto& histogram = table.sessionDuration;
    for (std::size_t i = 0; i < Histogram::bounds.size(); ++i) {
        below += histogram.bucket(i);
        char bound[32];
        std::snprintf(bound, sizeof bound, "%g", Histogram::bounds[i]);
        out.sample("postwick_session_duration_seconds_bucket", label("le", bound), below);
    }
    // Read after the buckets: a session ending meanwhile shows in +Inf, never below a bucket.
    const std::uint64_t count = std::max(histogram.count(), below);
    out.sample("postwick_session_duration_seconds_bucket", label("le", "+Inf"), count);
    out.sample("postwick_session_duration_seconds_sum", "", histogram.sum());
    out.sample("postwick_session_duration_seconds_count", "", count);

    out.head("postwick_dials_total", "counter", "Attempts to bring the outside link up.");
    for (std::size_t r = 0; r < 2; ++r)
        out.sample("postwick_dials_total", label("result", dialResults[r]), table.dials[r].value());

    out.head("postwick_link_up", "gauge", "1 while the outside link is up.");
    out.sample("postwick_link_up", "", table.linkUp.value());

    out.head("postwick_accounts_reads_total", "counter", "Reads of the accounts file.");
    for (std::size_t r = 0; r < 2; ++r)
        out.sample("postwick_accounts_reads_total", label("result", readResults[r]),
                   table.accountsReads[r].value());

    out.head("postwick_tls_handshakes_total", "counter",
             "TLS handshakes with mail programs (client) and mail servers (server).");
    for (std::size_t s = 0; s < 2; ++s)
        for (std::size_t r = 0; r < 2; ++r)
            out.sample("postwick_tls_handshakes_total",
                       labels("side", tlsSides[s], "result", tlsResults[r]),
                       table.tlsHandshakes[s][r].value());

    out.head("postwick_build_info", "gauge", "Always 1; the version as its label.");
    out.sample("postwick_build_info", label("version", version), std::int64_t{1});
    return out.take();
}

}  // namespace postwick::metrics
