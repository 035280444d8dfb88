#include "oauth/local_password.h"

#include <gtest/gtest.h>

namespace postwick::oauth {
namespace {

TEST(LocalPassword, MatchesOnlyTheHashedPasswordAndSaltsEachHash) {
    const auto hash = hashLocalPassword("copier pw");
    EXPECT_TRUE(hash.starts_with("$argon2id$")) << hash;
    EXPECT_EQ(hash.find("copier pw"), std::string::npos);
    EXPECT_TRUE(localPasswordMatches("copier pw", hash));
    for (const auto* other : {"copier pw ", "Copier pw", "", "copier p"})
        EXPECT_FALSE(localPasswordMatches(other, hash)) << other;
    EXPECT_NE(hashLocalPassword("copier pw"), hash);
}

TEST(LocalPassword, NoMatchForWhatIsNotAnArgon2idHash) {
    for (const std::string hash : {"", "copier pw", "$argon2i$v=19$m=4096,t=3,p=1$c2FsdA$aGFzaA",
                                   "$argon2id$v=19$m=65536,t=2,p=1$broken"})
        EXPECT_FALSE(localPasswordMatches("copier pw", hash)) << hash;
}

}  // namespace
}  // namespace postwick::oauth
