// What the relays ask of the accounts file. Every lookup gives no server when no account
// matches, when its server field is empty or does not parse, and when the file cannot
// be read; when that is only for now (out of descriptors), the lookup says so.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "file_stamp.h"
#include "server_address.h"

namespace postwick::accounts {

struct FoundField;  // accounts_file.h

// The server found, or none. None with `unavailable` set is a temporary failure: the
// file could not be read just now, so the account may well be there.
struct ServerLookup : std::optional<ServerAddress> {
    using std::optional<ServerAddress>::optional;
    ServerLookup(std::optional<ServerAddress> server)  // NOLINT: found or not, as it stands
        : std::optional<ServerAddress>(std::move(server)) {}

    static ServerLookup unavailableNow() {
        ServerLookup lookup;
        lookup.unavailable = true;
        return lookup;
    }

    // Compared as what was found; without these, std::optional's templates would take a
    // ServerLookup for a value to compare with the contents of the other side.
    friend bool operator==(const ServerLookup& a, const std::optional<ServerAddress>& b) {
        return static_cast<const std::optional<ServerAddress>&>(a) == b;
    }
    friend bool operator==(const ServerLookup& a, std::nullopt_t) { return !a.has_value(); }
    friend bool operator==(const ServerLookup& a, const ServerAddress& b) {
        return a.has_value() && *a == b;
    }

    bool unavailable = false;
    // The user name of the account found by its sender address; empty for the others.
    std::string account;
};

class AccountDirectory {
  public:
    virtual ~AccountDirectory() = default;

    // The POP3 server of a USER name.
    virtual ServerLookup popServer(std::string_view userName) const = 0;
    // The SMTP server of a MAIL FROM sender address (brackets already removed).
    virtual ServerLookup smtpServerForSender(std::string_view address) const = 0;
    // The SMTP server of an AUTH LOGIN user-name line, as the client sent it (Base64).
    virtual ServerLookup smtpServerForLogin(std::string_view base64Line) const = 0;
    // The SMTP server of a plain user name (the authentication identity of AUTH PLAIN),
    // matched as the login route matches its decoded name.
    virtual ServerLookup smtpServerForUser(std::string_view userName) const = 0;
    // The IMAP server of a LOGIN or AUTHENTICATE user name; a directory that knows no
    // IMAP servers finds none.
    virtual ServerLookup imapServer(std::string_view /*userName*/) const { return std::nullopt; }

    // Whether a lookup now would answer from what it has, at once. When it would first
    // have to read a changed file, that reading starts off the caller's thread, `then` is
    // called (on the caller's thread) once it is done, and false comes back.
    virtual bool whenCurrent(std::function<void()> /*then*/) const { return true; }
    // whenCurrent(later), and `now` at once when that is true: the lookups `now` makes
    // take the file as this look just found it.
    virtual bool whenCurrent(std::function<void()> later, const std::function<void()>& now) const {
        if (!whenCurrent(std::move(later))) return false;
        now();
        return true;
    }
};

// The directory over one accounts file. Lookups answer from an index of the file as it
// was last read; one stat() at each lookup tells whether the file is still that file, and
// if it is not, it is read again first, so an edit counts from the next lookup on.
// `problem` hears of a matching line whose server field cannot be used, and once of each
// change of the file into a state in which it cannot be read.
//
// Any thread may look up at once: a lookup holds the lock for its stat() (and for a read
// of a changed file when nobody has read it first), then searches an index that no other
// thread changes.
class AccountsFile final : public AccountDirectory {
  public:
    using ProblemHandler = std::function<void(std::string_view)>;
    // The wall clock of file times; tests give their own.
    using Clock = std::function<std::timespec()>;
    // The stat() of the file; tests count them.
    using Stamper = std::function<FileStamp(const std::filesystem::path&)>;

    explicit AccountsFile(std::filesystem::path file, ProblemHandler problem = {}, Clock clock = {},
                          Stamper stamper = {});
    ~AccountsFile() override;

    ServerLookup popServer(std::string_view userName) const override;
    ServerLookup smtpServerForSender(std::string_view address) const override;
    ServerLookup smtpServerForLogin(std::string_view base64Line) const override;
    ServerLookup smtpServerForUser(std::string_view userName) const override;
    ServerLookup imapServer(std::string_view userName) const override;

    const std::filesystem::path& path() const { return file_; }

    // Reads the file if it changed, as a lookup would: at start-up, so that a file that
    // cannot be read is reported before the first client.
    void check() const;
    // Why no account can be found now (the file missing or unreadable, say), in words;
    // empty while the file can be read. Looked at as a lookup would, except that once
    // reads go off the thread, a changed file is told only after it has been read.
    std::string problemNow() const;
    // How often the file has been read so far.
    std::size_t readings() const;

    // From now on a changed file is read off the caller's thread when whenCurrent() is
    // asked; `post` runs a function on the caller's thread. Lookups that come first still
    // read it themselves.
    using Post = std::function<void(std::function<void()>)>;
    void readInTheBackground(Post post) { post_ = std::move(post); }
    bool whenCurrent(std::function<void()> then) const override;
    bool whenCurrent(std::function<void()> later, const std::function<void()>& now) const override;

  private:
    struct Snapshot;

    // What a read of the file gives, made without touching this object's state (so on any
    // thread), and put in place on the object's own.
    struct Reading;
    static Reading read(const std::filesystem::path& file, const Clock& clock,
                        const FileStamp& stamp, std::shared_ptr<const Snapshot> previous);
    // Whether the file is still as it was read, one stat() (none while a look just made
    // stands for it); and the look itself. With mutex_ held.
    bool lookedAt(FileStamp& stamp) const;
    // These three with mutex_ held.
    void install(Reading reading) const;
    bool upToDate(const FileStamp& stamp) const;
    std::shared_ptr<const Snapshot> current() const;
    // current(), taking the lock itself.
    std::shared_ptr<const Snapshot> currentSnapshot() const;
    ServerLookup server(const Snapshot& snapshot, const FoundField& found,
                        MailProtocol protocol) const;
    void report(const Snapshot& snapshot) const;
    std::string describe(const Snapshot& snapshot) const;

    std::filesystem::path file_;
    ProblemHandler problem_;
    Clock clock_;
    Stamper stamper_;
    mutable std::mutex mutex_;  // for what follows
    mutable std::shared_ptr<Snapshot> snapshot_;
    mutable std::size_t readings_ = 0;
    Post post_;
    // While a read runs off the thread: who waits for it. Shared with that read, which
    // may end after this object.
    struct Background;
    mutable std::shared_ptr<Background> background_;
};

}  // namespace postwick::accounts
