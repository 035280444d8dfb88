#include "log/session_summary.h"

#include <gtest/gtest.h>

namespace postwick::log {
namespace {

TEST(SessionSummary, oneLineOfWordsWhateverThePeerSent) {
    SessionSummary summary{"imap",  "ann smith=x\n", "[2001:db8::1]:143", 120, 4567,
                           1.23456, "client"};
    EXPECT_EQ(keyValueLine(summary),
              "session protocol=imap account=ann\\x20smith\\x3dx\\x0a server=[2001:db8::1]:143 "
              "bytes_in=120 bytes_out=4567 duration=1.235 end=client");
    // A session that never named its account nor reached a server.
    EXPECT_EQ(keyValueLine({"pop3", "", "", 9, 0, 0.0004, "timeout"}),
              "session protocol=pop3 account=- server=- bytes_in=9 bytes_out=0 duration=0.000 "
              "end=timeout");
}

}  // namespace
}  // namespace postwick::log
