// ln-poll's backend on a real engine and driver: the one judge of whether a
// range a write waits on may be served. No line is opened, so every write
// queued stays unconfirmed.
#include "gateway_backend.h"

#include <gtest/gtest.h>

namespace {

struct Ask
{
    const char *what;
    int address, count;
    lngateway::Lookup expected;
};

TEST(GatewayBackend, ARangeAWriteWaitsOnIsNotValidThoughNotPolled)
{
    lnpoll::EngineConfig config;
    config.library = LN_LIBRARY_PATH;
    lnpoll::PollEngine engine(config);
    std::string message;
    ASSERT_TRUE(engine.loadDriver(&message)) << message;
    lnpoll::Variable polled, own;
    ASSERT_TRUE(engine.parse("V0:10", false, &polled, &message)) << message;
    ASSERT_TRUE(engine.parse("V300=1,2", true, &own, &message)) << message;
    lnpoll::GatewayBackend backend(engine, { polled }, { 1 });

    // ln-poll's own write, queued on the engine, and a client's, through
    // the backend; neither range is polled, so only the writes say 0x0B.
    ASSERT_GE(engine.write(own), 0);
    ASSERT_GE(backend.queueWrite(1, AREA_V, 200, { 7, 8 }), 0);

    const Ask asks[] = {
        { "over ln-poll's write", 299, 2, lngateway::Lookup::NotValid },
        { "just past ln-poll's write", 302, 1, lngateway::Lookup::NotPolled },
        { "over the client's write", 199, 2, lngateway::Lookup::NotValid },
        { "the client's write's last element on", 201, 3, lngateway::Lookup::NotValid },
        { "just past the client's write", 202, 2, lngateway::Lookup::NotPolled },
        { "just before it", 198, 2, lngateway::Lookup::NotPolled },
    };
    for (const Ask &a : asks) {
        std::vector<uint16_t> values;
        EXPECT_EQ(backend.lookup(1, AREA_V, a.address, a.count, &values), a.expected) << a.what;
        EXPECT_TRUE(values.empty()) << a.what;
    }
    // Another station's same range has no write waiting.
    std::vector<uint16_t> values;
    EXPECT_EQ(backend.lookup(2, AREA_V, 200, 2, &values), lngateway::Lookup::NotPolled);
}

}  // namespace
