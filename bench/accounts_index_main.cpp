// What the accounts index costs: the time to read and index a file of N accounts again
// after it changed, a lookup on an unchanged file, and the index's memory. One line of
// JSON; bench/run makes rows of it.
#include <malloc.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "accounts/account_directory.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// N accounts; the one looked up, "user", is the last.
void writeAccounts(const std::filesystem::path& file, int accounts) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (int n = 1; n < accounts; ++n)
        out << "account" << n << "\tpop" << n % 97 << ".example.net:1110\tsmtp" << n % 89
            << ".example.net:2525\taccount" << n << "@example.net\n";
    out << "user\t127.0.0.1:1110\t127.0.0.1:2525\tuser@bench.example\n";
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Re-read time, lookup time and memory of the accounts index; one line of JSON"};
    int accounts = 100000;
    int rounds = 21;
    std::string directory = "/tmp";
    app.add_option("--accounts", accounts, "lines in the file")->check(CLI::Range(1, 10000000));
    app.add_option("--rounds", rounds, "re-reads measured")->check(CLI::Range(1, 10000));
    app.add_option("--dir", directory, "where the file is written");
    CLI11_PARSE(app, argc, argv);

    const auto file = std::filesystem::path(directory) /
                      ("postwick-accounts-bench-" + std::to_string(::getpid()) + ".txt");
    const auto next = file.string() + ".next";
    writeAccounts(file, accounts);
    writeAccounts(next, accounts);

    const auto heapBefore = mallinfo2().uordblks;
    const postwick::accounts::AccountsFile directoryFile(file);
    bool allFound = true;
    std::vector<double> rereads;
    for (int round = 0; round <= rounds; ++round) {
        // A new file in its place, as an editor saves it: the next lookup reads it again.
        std::filesystem::copy_file(file, next, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::rename(next, file);
        const auto start = Clock::now();
        allFound &= directoryFile.popServer("user").has_value();
        if (round > 0) rereads.push_back(millisecondsSince(start));  // the first warms up
    }
    const double heapMib = double(mallinfo2().uordblks - heapBefore) / (1 << 20);

    // Lookups on the unchanged file: one stat and the index. The file is settled first.
    for (;;) {
        const auto before = directoryFile.readings();
        directoryFile.popServer("user");
        if (directoryFile.readings() == before) break;
        ::usleep(2000);
    }
    const std::size_t readingsBefore = directoryFile.readings();
    constexpr int lookups = 100000;
    const auto start = Clock::now();
    for (int i = 0; i < lookups; ++i) allFound &= directoryFile.popServer("USER").has_value();
    const double lookupUs = millisecondsSince(start) * 1000 / lookups;
    const bool unchangedNotRead = directoryFile.readings() == readingsBefore;

    std::filesystem::remove(file);
    std::printf(
        "{\"accounts\": %d, \"reread_ms_p50\": %.3f, \"reread_ms_max\": %.3f, "
        "\"lookup_us\": %.3f, \"heap_mib\": %.2f, \"found\": %s, \"unchanged_not_read\": %s}\n",
        accounts, median(rereads), *std::max_element(rereads.begin(), rereads.end()), lookupUs,
        heapMib, allFound ? "true" : "false", unchangedNotRead ? "true" : "false");
    return allFound && unchangedNotRead ? 0 : 1;
}
