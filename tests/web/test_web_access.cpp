// Who may use the page: the Host a request names, and what a write needs.
#include "web_access.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Runs fixed tables of inputs through the checks that guard the page, with no server started.
// HostAllowed gets the Host text, the listening address and port 8080. WriteAllowed gets the Host,
// the Origin, the given and the expected token, and reports its reason through a string. NewToken
// is called repeatedly to check the form and uniqueness of its tokens. The tests share no state,
// so their order does not matter.
struct HostCase
{
    const char *host, *listening;
    bool allowed;
};

TEST(WebAccess, AHostMustNameThisServerByAnAddressAndItsPort)
{
    const HostCase cases[] = {
        { "127.0.0.1:8080", "127.0.0.1", true },
        { "localhost:8080", "127.0.0.1", true },
        { "127.0.0.2:8080", "127.0.0.1", true },   // all of loopback is this machine
        { "127.0.0.1:8081", "127.0.0.1", false },  // another port: another server
        { "127.0.0.1", "127.0.0.1", false },
        { "", "127.0.0.1", false },
        { "rebound.example:8080", "127.0.0.1", false },  // a name some DNS points here
        { "10.1.2.3:8080", "127.0.0.1", false },
        { "10.1.2.3:8080", "10.1.2.3", true },
        { "10.1.2.4:8080", "10.1.2.3", false },
        { "localhost:8080", "10.1.2.3", false },
        { "192.168.7.9:8080", "0.0.0.0", true },  // any address of this machine
        { "localhost:8080", "0.0.0.0", true },
        { "panel.example:8080", "0.0.0.0", false },
    };
    for (const HostCase &c : cases)
        EXPECT_EQ(lnweb::HostAllowed(c.host, c.listening, 8080), c.allowed) << c.host << " on " << c.listening;
}

TEST(WebAccess, AWriteNeedsThePagesOwnOriginAndTheToken)
{
    const std::string token = "00112233445566778899aabbccddeeff";
    struct Case
    {
        // An empty why also marks the case as allowed, so the table needs no separate verdict.
        const char *origin, *given, *why;
    };
    // The wrong tokens have the last digit changed (ff to fe), two digits added, or only the first
    // four kept: matching a mere prefix would fail here.
    const Case cases[] = {
        { "http://127.0.0.1:8080", "00112233445566778899aabbccddeeff", "" },
        { "http://127.0.0.1:8080", "", "no token" },
        { "http://127.0.0.1:8080", "00112233445566778899aabbccddeefe", "wrong token" },
        { "http://127.0.0.1:8080", "00112233445566778899aabbccddeeff00", "wrong token" },
        { "http://127.0.0.1:8080", "0011", "wrong token" },
        { "", "00112233445566778899aabbccddeeff", "no Origin" },
        { "http://evil.example", "00112233445566778899aabbccddeeff", "from another origin (http://evil.example)" },
        { "https://127.0.0.1:8080", "00112233445566778899aabbccddeeff",
          "from another origin (https://127.0.0.1:8080)" },
        { "null", "00112233445566778899aabbccddeeff", "from another origin (null)" },
    };
    for (const Case &c : cases) {
        // Fresh for each case, so a refusal's reason cannot carry over into an allowed case, which
        // expects none.
        std::string why;
        EXPECT_EQ(lnweb::WriteAllowed("127.0.0.1:8080", c.origin, c.given, token, &why), *c.why == '\0')
            << c.origin << " " << c.given;
        EXPECT_EQ(why, c.why);
    }
    std::string why;
    // Without a token (writes off) nothing matches, not even an empty one.
    EXPECT_FALSE(lnweb::WriteAllowed("127.0.0.1:8080", "http://127.0.0.1:8080", "", "", &why));
}

TEST(WebAccess, TokensAre128RandomBitsInHex)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string t = lnweb::NewToken();
        // 32 hex digits of 4 bits each carry the 128 bits.
        ASSERT_EQ(t.size(), 32u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
        seen.insert(t);
    }
    // The set drops duplicates, so a size of 100 means no two tokens were equal.
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
