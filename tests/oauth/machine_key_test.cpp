#include "oauth/machine_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "accounts/scratch_dir.h"

namespace postwick::oauth {
namespace {

const std::string keyBytes(32, '\x5a');

// $CREDENTIALS_DIRECTORY as the service manager sets it, for one test.
class CredentialsDirectory {
  public:
    explicit CredentialsDirectory(const std::filesystem::path& dir) {
        ::setenv("CREDENTIALS_DIRECTORY", dir.c_str(), 1);
    }
    ~CredentialsDirectory() { ::unsetenv("CREDENTIALS_DIRECTORY"); }
};

std::filesystem::path keyFile(const accounts::ScratchDir& dir, std::string_view bytes,
                              mode_t mode) {
    const auto file = dir.write("machine.key", bytes);
    ::chmod(file.c_str(), mode);
    return file;
}

TEST(MachineKey, ARootOnlyFileOfThirtyTwoBytes) {
    accounts::ScratchDir dir;
    const auto file = keyFile(dir, keyBytes, 0600);
    const auto loaded = loadMachineKey(file);
    ASSERT_EQ(loaded.state, MachineKeyState::loaded) << loaded.problem;
    ASSERT_TRUE(loaded.key);
    EXPECT_EQ(std::string(loaded.key->bytes.begin(), loaded.key->bytes.end()), keyBytes);
    EXPECT_EQ(loaded.source, file.string());
    EXPECT_EQ(keyFile(dir, keyBytes, 0400), file);
    EXPECT_EQ(loadMachineKey(file).state, MachineKeyState::loaded);
}

TEST(MachineKey, ProblemsNameTheFileAndWhatIsWrong) {
    struct Case {
        const char* what;
        std::string bytes;
        mode_t mode;
        MachineKeyState state;
        const char* problem;
    };
    const Case cases[] = {
        {"short", std::string(31, 'k'), 0600, MachineKeyState::wrongSize, "holds 31 bytes, not 32"},
        {"long", keyBytes + "\n", 0600, MachineKeyState::wrongSize, "holds 33 bytes, not 32"},
        {"empty", "", 0600, MachineKeyState::wrongSize, "holds 0 bytes, not 32"},
        {"group", keyBytes, 0640, MachineKeyState::tooOpen, "is open to others (mode 0640)"},
        {"world", keyBytes, 0604, MachineKeyState::tooOpen, "is open to others (mode 0604)"},
    };
    for (const auto& c : cases) {
        accounts::ScratchDir dir;
        const auto file = keyFile(dir, c.bytes, c.mode);
        const auto loaded = loadMachineKey(file);
        EXPECT_EQ(loaded.state, c.state) << c.what << ": " << loaded.problem;
        EXPECT_FALSE(loaded.key) << c.what;
        EXPECT_NE(loaded.problem.find(file.string() + " " + c.problem), std::string::npos)
            << c.what << ": " << loaded.problem;
    }
    accounts::ScratchDir dir;
    const auto none = loadMachineKey(dir.path() / "machine.key");
    EXPECT_EQ(none.state, MachineKeyState::absent);
    EXPECT_NE(none.problem.find("no machine key: neither the service's credential machine-key "
                                "nor " +
                                (dir.path() / "machine.key").string()),
              std::string::npos)
        << none.problem;

    if (::geteuid() != 0) return;  // only root can give a file away
    const auto given = keyFile(dir, keyBytes, 0600);
    ASSERT_EQ(::chown(given.c_str(), 65534, 65534), 0);
    const auto foreign = loadMachineKey(given);
    EXPECT_EQ(foreign.state, MachineKeyState::tooOpen);
    EXPECT_NE(foreign.problem.find("is owned by user 65534"), std::string::npos) << foreign.problem;
}

TEST(MachineKey, TheServicesCredentialComesFirst) {
    accounts::ScratchDir credentials, config;
    const auto file = keyFile(config, std::string(32, 'f'), 0600);
    credentials.write("machine-key", keyBytes);
    {
        // The service manager made the credential readable by the service's user alone;
        // its own mode is not the key file's rule.
        ::chmod((credentials.path() / "machine-key").c_str(), 0440);
        CredentialsDirectory set(credentials.path());
        const auto loaded = loadMachineKey(file);
        ASSERT_EQ(loaded.state, MachineKeyState::loaded) << loaded.problem;
        EXPECT_EQ(loaded.key->bytes[0], 0x5a);
        EXPECT_EQ(loaded.source, "the service's credential machine-key");
    }
    {
        // The unit's SetCredential= default, where no key file was there at start.
        CredentialsDirectory set(credentials.path());
        for (const char* none : {"none", "none\n", ""}) {
            credentials.write("machine-key", none);
            EXPECT_EQ(loadMachineKey(file).source, file.string()) << none;
            const auto absent = loadMachineKey(config.path() / "none");
            EXPECT_EQ(absent.state, MachineKeyState::absent) << none;
        }
        credentials.write("machine-key", "short");
        const auto bad = loadMachineKey(file);
        EXPECT_EQ(bad.state, MachineKeyState::wrongSize);
        EXPECT_NE(bad.problem.find("the service's credential machine-key holds 5 bytes"),
                  std::string::npos)
            << bad.problem;
    }
    {
        accounts::ScratchDir empty;
        CredentialsDirectory set(empty.path());
        EXPECT_EQ(loadMachineKey(file).source, file.string());
    }
}

}  // namespace
}  // namespace postwick::oauth
