#include "account_directory.h"

#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "account_index.h"
#include "accounts_file.h"
#include "file_lines.h"
#include "file_stamp.h"
#include "metrics/registry.h"

namespace postwick::accounts {

struct AccountsFile::Snapshot {
    FileStamp stamp;
    FileState state = FileState::read;
    int error = 0;
    // Read late enough after its last change that the stamp would show the next one.
    bool settled = false;
    AccountIndex index;
};

struct AccountsFile::Reading {
    std::shared_ptr<Snapshot> next;  // none: the previous snapshot stands
    bool settled = false;            // for the previous snapshot, when it stands
    bool fileRead = false;
};

struct AccountsFile::Background {
    std::vector<std::function<void()>> waiting;
    bool alive = true;
};

AccountsFile::AccountsFile(std::filesystem::path file, ProblemHandler problem, Clock clock,
                           Stamper stamper)
    : file_(std::move(file)),
      problem_(std::move(problem)),
      clock_(clock ? std::move(clock) : Clock(fileClockNow)),
      stamper_(stamper ? std::move(stamper)
                       : Stamper([](const auto& path) { return stampOf(path); })) {}

AccountsFile::~AccountsFile() {
    const std::lock_guard lock(mutex_);
    if (background_) background_->alive = false;
}

std::size_t AccountsFile::readings() const {
    const std::lock_guard lock(mutex_);
    return readings_;
}

bool AccountsFile::upToDate(const FileStamp& stamp) const {
    return snapshot_ && snapshot_->settled && snapshot_->state != FileState::shortOfResources &&
           snapshot_->stamp == stamp;
}

AccountsFile::Reading AccountsFile::read(const std::filesystem::path& file, const Clock& clock,
                                         const FileStamp& stamp,
                                         std::shared_ptr<const Snapshot> previous) {
    Reading reading;
    auto next = std::make_shared<Snapshot>();
    // Taken before the file is opened: a write after this moment moves the file's times.
    const auto readAt = clock();
    if (stamp.error != 0) {
        next->stamp = stamp;
        next->error = stamp.error;
        next->state = stateOfError(stamp.error);
    } else if (!isRegularFile(stamp)) {
        // Nothing to open; a file that takes its place has a stamp of its own.
        next->stamp = stamp;
        next->state = FileState::notRegular;
    } else {
        reading.fileRead = true;
        auto text = readFileText(file);
        next->stamp = text.stamp;
        next->state = text.state;
        next->error = text.error;
        if (text.state == FileState::read && previous && previous->state == FileState::read &&
            previous->stamp == text.stamp && previous->index.text() == text.text) {
            metrics::registry().accountsRead(metrics::ReadResult::ok).add();
            // Read again only because it had not settled, and the same: the index stands.
            reading.settled = settled(previous->stamp, readAt);
            return reading;
        }
        if (text.state == FileState::read) next->index = AccountIndex(std::move(text.text));
    }
    metrics::registry()
        .accountsRead(next->state == FileState::read ? metrics::ReadResult::ok
                                                     : metrics::ReadResult::failed)
        .add();
    next->settled = settled(next->stamp, readAt);
    reading.next = std::move(next);
    return reading;
}

void AccountsFile::install(Reading reading) const {
    if (reading.fileRead) ++readings_;
    if (!reading.next) {
        if (snapshot_) snapshot_->settled = reading.settled;
        return;
    }
    const bool changed = !snapshot_ || snapshot_->state != reading.next->state ||
                         snapshot_->error != reading.next->error;
    snapshot_ = std::move(reading.next);
    if (changed) report(*snapshot_);
}

namespace {

// The look that found a file current, while the caller's lookups that follow it at once
// run: they need not ask the file again.
struct StandingLook {
    const void* directory = nullptr;
    const void* snapshot = nullptr;
};
thread_local StandingLook standingLook;

}  // namespace

bool AccountsFile::lookedAt(FileStamp& stamp) const {
    if (standingLook.directory == this && standingLook.snapshot == snapshot_.get()) return true;
    stamp = stamper_(file_);
    return upToDate(stamp);
}

std::shared_ptr<const AccountsFile::Snapshot> AccountsFile::current() const {
    FileStamp stamp;
    if (!lookedAt(stamp)) install(read(file_, clock_, stamp, snapshot_));
    return snapshot_;
}

bool AccountsFile::whenCurrent(std::function<void()> later,
                               const std::function<void()>& now) const {
    if (!whenCurrent(std::move(later))) return false;
    const void* snapshot = nullptr;
    {
        const std::lock_guard lock(mutex_);
        // Without reads in the background nothing was looked at: the lookups look.
        if (post_) snapshot = snapshot_.get();
    }
    const auto outer = standingLook;
    standingLook = {snapshot ? this : nullptr, snapshot};
    struct Restore {
        StandingLook outer;
        ~Restore() { standingLook = outer; }
    } restore{outer};
    now();
    return true;
}

bool AccountsFile::whenCurrent(std::function<void()> then) const {
    if (!post_) return true;
    const std::lock_guard lock(mutex_);
    FileStamp stamp;
    if (lookedAt(stamp) && !background_) return true;
    if (background_) {
        background_->waiting.push_back(std::move(then));
        return false;
    }
    // A large file takes tens of milliseconds to index: every other client of this thread
    // would wait that long.
    auto background = std::make_shared<Background>();
    background->waiting.push_back(std::move(then));
    try {
        std::thread([this, background, post = post_, file = file_, clock = clock_, stamp,
                     previous = std::shared_ptr<const Snapshot>(snapshot_)] {
            auto reading = std::make_shared<Reading>(read(file, clock, stamp, previous));
            post([this, background, reading] {
                std::vector<std::function<void()>> waiting;
                {
                    const std::lock_guard lock(mutex_);
                    if (!background->alive) return;
                    background_.reset();
                    install(std::move(*reading));
                    waiting.swap(background->waiting);
                }
                // Outside the lock: a waiter may look up at once.
                for (auto& waiter : waiting) waiter();
            });
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the caller's lookup reads the file itself.
        return true;
    }
    background_ = std::move(background);
    return false;
}

std::shared_ptr<const AccountsFile::Snapshot> AccountsFile::currentSnapshot() const {
    const std::lock_guard lock(mutex_);
    return current();
}

void AccountsFile::report(const Snapshot& snapshot) const {
    if (!problem_) return;
    if (const auto text = describe(snapshot); !text.empty()) problem_(text);
}

std::string AccountsFile::describe(const Snapshot& snapshot) const {
    const std::string file = "the accounts file " + file_.string();
    const auto why = [&] { return std::string(" (") + std::strerror(snapshot.error) + ")"; };
    switch (snapshot.state) {
        case FileState::read:
            return {};
        case FileState::missing:
            return file + " is not there (yet); until it is, no account can be found";
        case FileState::notRegular:
            return file + " is not a regular file; until it is, no account can be found";
        case FileState::unreadable:
            return file + " cannot be read" + why() + "; until it can, no account can be found";
        case FileState::shortOfResources:
            return file + " cannot be read just now" + why() +
                   "; clients are told to try again later";
    }
    return {};
}

void AccountsFile::check() const {
    const std::lock_guard lock(mutex_);
    current();
}

std::string AccountsFile::problemNow() const {
    // Asked once a second for the status: a changed file is read off the thread, and the
    // state it finds is told at the next asking.
    if (post_ && !whenCurrent([] {})) {
        const std::lock_guard lock(mutex_);
        if (snapshot_) return describe(*snapshot_);
    }
    const std::lock_guard lock(mutex_);
    return describe(*current());
}

ServerLookup AccountsFile::server(const Snapshot& snapshot, const FoundField& found,
                                  MailProtocol protocol) const {
    if (snapshot.state == FileState::shortOfResources) return ServerLookup::unavailableNow();
    auto parsed = readServerField(found.text, protocol);
    if (!parsed.address && !parsed.problem.empty() && problem_)
        problem_(file_.string() + " line " + std::to_string(found.line) + ": " + parsed.problem);
    ServerLookup lookup = std::move(parsed.address);
    if (lookup) lookup.account = found.userName;
    return lookup;
}

ServerLookup AccountsFile::popServer(std::string_view userName) const {
    const auto snapshot = currentSnapshot();
    return server(*snapshot, popServerField(snapshot->index, userName), MailProtocol::pop3);
}

ServerLookup AccountsFile::smtpServerForSender(std::string_view address) const {
    const auto snapshot = currentSnapshot();
    return server(*snapshot, smtpServerFieldOfSender(snapshot->index, address), MailProtocol::smtp);
}

ServerLookup AccountsFile::smtpServerForLogin(std::string_view base64Line) const {
    const auto snapshot = currentSnapshot();
    return server(*snapshot, smtpServerFieldOfLogin(snapshot->index, base64Line),
                  MailProtocol::smtp);
}

ServerLookup AccountsFile::smtpServerForUser(std::string_view userName) const {
    const auto snapshot = currentSnapshot();
    return server(*snapshot, smtpServerFieldOfUser(snapshot->index, userName), MailProtocol::smtp);
}

ServerLookup AccountsFile::imapServer(std::string_view userName) const {
    const auto snapshot = currentSnapshot();
    return server(*snapshot, imapServerField(snapshot->index, userName), MailProtocol::imap);
}

}  // namespace postwick::accounts
