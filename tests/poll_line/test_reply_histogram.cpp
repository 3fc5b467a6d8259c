// ln-poll's reply-time histogram: bucket edges, quantiles against figures
// worked by hand, the stated precision, and the table's bar chart.
#include "reply_histogram.h"
#include "stats_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

using lnpoll::ReplyHistogram;

namespace {

ReplyHistogram Of(const std::vector<std::pair<int64_t, int>> &runs)
{
    ReplyHistogram h;
    for (const auto &run : runs) {
        for (int i = 0; i < run.second; ++i)
            h.add(run.first);
    }
    return h;
}

}  // namespace

// Below 128 us a bucket per microsecond; from 2^k on, 64 buckets of 2^(k-6).
TEST(ReplyHistogram, BucketEdges)
{
    struct Case
    {
        int64_t us;
        int bucket;
        int64_t lowest, highest;
    };
    const Case cases[] = {
        { 0, 0, 0, 0 },
        { 127, 127, 127, 127 },
        { 128, 128, 128, 129 },  // 2^7: width 2
        { 255, 191, 254, 255 },
        { 256, 192, 256, 259 },                     // 2^8: width 4
        { 1000, 317, 1000, 1007 },                  // 128 + 2 * 64 + 61: 2^9 + 61 * 8
        { 1500, 349, 1488, 1503 },                  // 128 + 3 * 64 + 29: 2^10 + 29 * 16
        { 20000, 590, 19968, 20223 },               // 128 + 7 * 64 + 14: 2^14 + 14 * 256
        { 134217727, 1407, 133169152, 134217727 },  // the last bucket: 2^27 - 2^20 up
        { 200000000, 1407, 133169152, 134217727 },  // past 2^27 us: the last bucket too
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ReplyHistogram::BucketOf(c.us), c.bucket) << c.us;
        EXPECT_EQ(ReplyHistogram::Lowest(c.bucket), c.lowest) << c.us;
        EXPECT_EQ(ReplyHistogram::Highest(c.bucket), c.highest) << c.us;
    }
    EXPECT_EQ(ReplyHistogram::kBuckets, 1408);
    EXPECT_LE(sizeof(ReplyHistogram), 6 * 1024u);
}

// Nearest rank: the q-quantile of n times is the ceil(q * n)-th smallest.
// Each expected figure is the middle of that time's bucket, held within the
// least and most time added.
TEST(ReplyHistogram, QuantilesOfHandWorkedInputs)
{
    struct Case
    {
        const char *what;
        std::vector<std::pair<int64_t, int>> runs;  // (time us, how many)
        int64_t min, median, p95, max;
    };
    const Case cases[] = {
        { "one reply", { { 1000, 1 } }, 1000, 1000, 1000, 1000 },  // the middle 1003 held at the most
        { "1 to 100 us, exact", {}, 1, 50, 95, 100 },
        // The middle of 1488..1503 is 1495, held at the least; that of
        // 19968..20223 is 20095, held at the most.
        { "90 at 1.5 ms, 10 at 20 ms", { { 1500, 90 }, { 20000, 10 } }, 1500, 1500, 20000, 20000 },
        // Rank 95 of 100 falls on the last of the 95 short ones.
        { "95 at 1 ms, 5 at 5 ms", { { 1000, 95 }, { 5000, 5 } }, 1000, 1003, 1003, 5000 },
        { "94 at 1 ms, 6 at 5 ms", { { 1000, 94 }, { 5000, 6 } }, 1000, 1003, 5000, 5000 },
        // Two in the bucket 1488..1503: its middle, 1495.
        { "1490 and 1502 us", { { 1490, 1 }, { 1502, 1 } }, 1490, 1495, 1495, 1502 },
        { "three minutes, past the last bucket", { { 180000000, 3 } }, 180000000, 180000000, 180000000, 180000000 },
    };
    for (const Case &c : cases) {
        ReplyHistogram h = Of(c.runs);
        if (c.runs.empty()) {
            for (int us = 1; us <= 100; ++us)
                h.add(us);
        }
        EXPECT_EQ(h.min(), c.min) << c.what;
        EXPECT_EQ(h.quantile(0.5), c.median) << c.what;
        EXPECT_EQ(h.quantile(0.95), c.p95) << c.what;
        EXPECT_EQ(h.max(), c.max) << c.what;
    }
    EXPECT_EQ(ReplyHistogram().quantile(0.5), 0);
}

// The stated precision: the median and 95th are within 1/128 of the true
// nearest-rank figure, over a long run of spread-out times.
TEST(ReplyHistogram, QuantilesAreWithinOneHundredTwentyEighthOfTheTrueValue)
{
    std::mt19937 random(7);
    std::lognormal_distribution<double> times(std::log(3000.0), 1.0);  // about 3 ms, a few up to 100 ms
    for (int n : { 1, 2, 7, 100, 4097, 100000 }) {
        ReplyHistogram h;
        std::vector<int64_t> all;
        for (int i = 0; i < n; ++i) {
            const int64_t us = static_cast<int64_t>(times(random));
            h.add(us);
            all.push_back(us);
        }
        std::sort(all.begin(), all.end());
        for (double q : { 0.5, 0.95 }) {
            const int64_t truth = all[static_cast<size_t>(std::ceil(q * n)) - 1];
            EXPECT_LE(std::abs(h.quantile(q) - truth) * 128, truth) << n << " times, q " << q;
        }
        EXPECT_EQ(h.min(), all.front());
        EXPECT_EQ(h.max(), all.back());
        EXPECT_EQ(h.count(), n);
    }
}

// One bar per column from the least time to the most, heights in eighths
// of the tallest, a blank where no reply fell.
TEST(ReplyHistogram, BarChart)
{
    const std::string k1 = "\u2581", k4 = "\u2584", k8 = "\u2588";
    EXPECT_EQ(lnpoll::ReplyTimeBars(ReplyHistogram(), 16), "");
    // One time: one bucket, one full bar.
    EXPECT_EQ(lnpoll::ReplyTimeBars(Of({ { 1000, 3 } }), 16), k8);
    // Exact buckets 10 to 13, at most 16 columns: a column each.
    EXPECT_EQ(lnpoll::ReplyTimeBars(Of({ { 10, 8 }, { 11, 4 }, { 13, 1 } }), 16), k8 + k4 + " " + k1);
    // 0 to 127 us in 4 columns of 32 buckets: 16 in the first, 2 in the last.
    EXPECT_EQ(lnpoll::ReplyTimeBars(Of({ { 0, 16 }, { 40, 8 }, { 127, 2 } }), 4), k8 + k4 + " " + k1);
}
