#include "oauth/token_store.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "accounts/scratch_dir.h"
#include "oauth/local_password.h"
#include "oauth/machine_key.h"

namespace postwick::oauth {
namespace {

const std::string token = "rt-0123456789abcdefghijklmnopqrstuvwxyz";

std::string bytesOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TokenStore : public ::testing::Test {
  protected:
    void SetUp() override {
        file = tokenFileOf(dir.path() / "tokens", "alice");
        writeStore(file, "alice", hashLocalPassword("pw"), newStoreKey("pw"), token);
    }
    accounts::ScratchDir dir;
    std::filesystem::path file;
};

TEST_F(TokenStore, OpensWithItsPasswordOnly) {
    const auto read = readStore(file);
    ASSERT_EQ(read.state, StoreState::ready) << read.problem;
    EXPECT_EQ(read.file.account, "alice");
    EXPECT_TRUE(localPasswordMatches("pw", read.file.passwordHash));
    EXPECT_EQ(openRefreshToken(read.file, storeKeyOf(read.file, "pw")), token);
    EXPECT_EQ(openRefreshToken(read.file, storeKeyOf(read.file, "pw2")), std::nullopt);
    // A key of another salt is not the file's, whatever the password.
    EXPECT_EQ(openRefreshToken(read.file, newStoreKey("pw")), std::nullopt);
}

TEST_F(TokenStore, ACopyRevealsNoToken) {
    const auto bytes = bytesOf(file);
    EXPECT_EQ(bytes.find(token), std::string::npos);
    EXPECT_EQ(bytes.find("rt-0123"), std::string::npos);
    EXPECT_EQ(bytes.find("pw\n"), std::string::npos);
    // Copied under another account's name, it does not open with the password either.
    auto copied = readStore(file).file;
    copied.account = "bob";
    EXPECT_EQ(openRefreshToken(copied, storeKeyOf(copied, "pw")), std::nullopt);
}

// Modes and inodes are POSIX's.
#ifndef _WIN32
TEST_F(TokenStore, Mode0600InADirectoryOfItsOwnAndReplacedWhole) {
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A reader of the old file keeps all of it: the new one is another file renamed over.
    std::ifstream before(file, std::ios::binary);
    ::stat(file.c_str(), &info);
    const auto oldInode = info.st_ino;
    const auto read = readStore(file);
    writeStore(file, "alice", read.file.passwordHash, storeKeyOf(read.file, "pw"), "rt-new");
    ::stat(file.c_str(), &info);
    EXPECT_NE(info.st_ino, oldInode);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string oldText{std::istreambuf_iterator<char>(before), {}};
    EXPECT_NE(oldText.find("refresh "), std::string::npos);
    const auto now = readStore(file);
    EXPECT_EQ(openRefreshToken(now.file, storeKeyOf(now.file, "pw")), "rt-new");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}
#endif

TEST_F(TokenStore, DamagedOrCutShortIsSaidAndNeedsConsent) {
    const auto whole = bytesOf(file);
    std::vector<std::pair<std::string, std::string>> damaged;
    for (const std::size_t keep : {std::size_t{0}, std::size_t{10}, whole.size() / 2,
                                   whole.find("\nnonce"), whole.size() - 5})
        damaged.emplace_back("cut at " + std::to_string(keep), whole.substr(0, keep));
    damaged.emplace_back("another format",
                         "postwick oauth2 token store 2" + whole.substr(whole.find('\n')));
    auto badBase64 = whole;
    badBase64[badBase64.find("\nsalt ") + 7] = '*';
    damaged.emplace_back("salt not Base64", badBase64);
    damaged.emplace_back("binary", std::string("\0\1\2\3garbage", 11));
    for (const auto& [what, text] : damaged) {
        accounts::ScratchDir other;
        const auto path = other.write("alice.token", text);
        const auto read = readStore(path);
        EXPECT_EQ(read.state, StoreState::damaged) << what;
        EXPECT_NE(read.problem.find(path.string()), std::string::npos) << read.problem;
        EXPECT_NE(read.problem.find("consent must be given again"), std::string::npos) << what;
    }
    // A byte changed inside the sealed token: the file reads, the token does not open.
    auto flipped = whole;
    auto& byte = flipped[flipped.find("\nrefresh ") + 12];
    byte = byte == 'A' ? 'B' : 'A';
    const auto read = readStore(dir.write("flipped.token", flipped));
    ASSERT_EQ(read.state, StoreState::ready);
    EXPECT_EQ(openRefreshToken(read.file, storeKeyOf(read.file, "pw")), std::nullopt);

    EXPECT_EQ(readStore(dir.path() / "none.token").state, StoreState::missing);
}

MachineKey machineKeyOf(char fill) {
    MachineKey key;
    key.bytes.fill(static_cast<unsigned char>(fill));
    return key;
}

TEST_F(TokenStore, ADeviceStoreOpensWithTheMachineKeyAlone) {
    const auto machine = machineKeyOf('m');
    const auto scanner = tokenFileOf(dir.path() / "tokens", "scanner");
    writeStore(scanner, "scanner", "", machineStoreKey(machine), token);
    const auto bytes = bytesOf(scanner);
    EXPECT_NE(bytes.find("\nkey machine\n"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("password"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("rt-0123"), std::string::npos);

    const auto read = readStore(scanner);
    ASSERT_EQ(read.state, StoreState::ready) << read.problem;
    EXPECT_EQ(read.file.keyKind, StoreKeyKind::machine);
    EXPECT_EQ(openRefreshToken(read.file, storeKeyOf(read.file, machine)), token);
    EXPECT_EQ(openRefreshToken(read.file, storeKeyOf(read.file, machineKeyOf('n'))), std::nullopt);
    // Each file has a key of its own, so one file's key opens no other.
    const auto other = tokenFileOf(dir.path() / "tokens", "copier");
    writeStore(other, "copier", "", machineStoreKey(machine), token);
    EXPECT_EQ(openRefreshToken(readStore(other).file, storeKeyOf(read.file, machine)),
              std::nullopt);
    auto renamed = read.file;
    renamed.account = "alice";
    EXPECT_EQ(openRefreshToken(renamed, storeKeyOf(renamed, machine)), std::nullopt);

    // Files written before devices were served say nothing of their key: a password's.
    const auto old = readStore(file);
    ASSERT_EQ(old.state, StoreState::ready) << old.problem;
    EXPECT_EQ(bytesOf(file).find("\nkey "), std::string::npos);
    EXPECT_EQ(old.file.keyKind, StoreKeyKind::password);
    EXPECT_EQ(openRefreshToken(old.file, storeKeyOf(old.file, machine)), std::nullopt);
    EXPECT_EQ(openRefreshToken(read.file, storeKeyOf(read.file, "pw")), std::nullopt);
}

TEST_F(TokenStore, AKeyNotKnownOrAPasswordMissingIsDamage) {
    const auto machine = tokenFileOf(dir.path() / "tokens", "scanner");
    writeStore(machine, "scanner", "", machineStoreKey(machineKeyOf('m')), token);
    const auto machineText = bytesOf(machine);
    const auto passwordText = bytesOf(file);
    const auto replaced = [](std::string text, std::string_view from, std::string_view to) {
        return text.replace(text.find(from), from.size(), to);
    };
    const std::pair<const char*, std::string> cases[] = {
        {"a kind not known", replaced(machineText, "\nkey machine\n", "\nkey tpm\n")},
        {"the machine's line gone", replaced(machineText, "\nkey machine\n", "\n")},
        {"a password's file without its hash",
         passwordText.substr(0, passwordText.find("\npassword ")) +
             passwordText.substr(passwordText.find("\nsalt "))},
    };
    for (const auto& [what, text] : cases) {
        accounts::ScratchDir other;
        const auto read = readStore(other.write("x.token", text));
        EXPECT_EQ(read.state, StoreState::damaged) << what;
        EXPECT_NE(read.problem.find("consent must be given again"), std::string::npos) << what;
    }
}

#ifndef _WIN32
TEST(TokenStoreOwner, WrittenByRootItBelongsToWhoOwnsTheStateDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root writes files for another user";
    // As postwick --authorize run by root, for a service that runs as its own user.
    accounts::ScratchDir dir;
    const auto state = dir.path() / "state";
    std::filesystem::create_directory(state);
    ASSERT_EQ(::chown(state.c_str(), 65534, 65533), 0);
    const auto file = tokenFileOf(state / "tokens", "alice");
    writeStore(file, "alice", hashLocalPassword("pw"), newStoreKey("pw"), token);
    MachineKey machine;
    const auto scanner = tokenFileOf(state / "tokens", "scanner");
    writeStore(scanner, "scanner", "", machineStoreKey(machine), token);
    for (const auto& path : {file.parent_path(), file, scanner}) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_uid, 65534u) << path;
        EXPECT_EQ(info.st_gid, 65533u) << path;
        EXPECT_EQ(info.st_mode & 0777, path == file.parent_path() ? 0700u : 0600u) << path;
    }
}
#endif

TEST(TokenFile, NamesStayInTheirDirectory) {
    const std::filesystem::path dir = "/state/tokens";
    EXPECT_EQ(tokenFileOf(dir, "Alice@Example.test"), dir / "alice@example.test.token");
    EXPECT_EQ(tokenFileOf(dir, "../etc/x"), dir / "%2E.%2Fetc%2Fx.token");
    EXPECT_EQ(tokenFileOf(dir, "a b/c"), dir / "a%20b%2Fc.token");
}

}  // namespace
}  // namespace postwick::oauth
