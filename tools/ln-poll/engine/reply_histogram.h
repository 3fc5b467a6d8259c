// The reply times of one block in constant memory: a log-linear histogram.
// Times below 128 us have a bucket each; above, every power of two is cut in
// 64 buckets of equal width, so a bucket is at most 1/64 of its lowest value
// wide. A quantile is the middle of the bucket that holds it, which is
// within 1/128 (0.8%) of the true value; the least and most are kept
// exactly. 1,408 buckets of 32 bits (5.5 KiB) reach 2^27 us (134 s); longer
// times count in the last bucket. Should a bucket ever reach 2^32 - 1, every
// count is halved, which keeps the shape and so the quantiles.
#ifndef LN_POLL_REPLY_HISTOGRAM_H
#define LN_POLL_REPLY_HISTOGRAM_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace lnpoll {

class ReplyHistogram
{
public:
    static constexpr int kExact = 128;  // 0 to 127 us: one bucket per microsecond
    static constexpr int kSubBits = 6;  // 64 buckets per power of two above
    static constexpr int kSub = 1 << kSubBits;
    static constexpr int kFirstOctave = 7;  // 2^7 = kExact
    static constexpr int kOctaves = 20;     // 2^7 up to 2^27 us
    static constexpr int kBuckets = kExact + kOctaves * kSub;

    void add(int64_t us)
    {
        if (us < 0)
            us = 0;
        min_ = count_ == 0 ? us : std::min(min_, us);
        max_ = count_ == 0 ? us : std::max(max_, us);
        ++count_;
        uint32_t &c = counts_[static_cast<size_t>(BucketOf(us))];
        if (c == UINT32_MAX)
            halve();
        ++c;
        ++total_;
    }

    int64_t count() const { return count_; }  // every time added, halving or not
    int64_t min() const { return min_; }
    int64_t max() const { return max_; }

    // The q-quantile by nearest rank (the value ceil(q * n) places up in
    // sorted order), as the middle of its bucket, kept within min and max.
    // 0 when nothing was added.
    int64_t quantile(double q) const
    {
        if (total_ == 0)
            return 0;
        q = std::min(std::max(q, 0.0), 1.0);
        const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(q * static_cast<double>(total_))));
        uint64_t seen = 0;
        for (int b = 0; b < kBuckets; ++b) {
            seen += counts_[static_cast<size_t>(b)];
            if (seen >= rank)
                return std::min(std::max(Middle(b), min_), max_);
        }
        return max_;
    }

    uint32_t bucket(int b) const { return counts_[static_cast<size_t>(b)]; }

    static int BucketOf(int64_t us)
    {
        if (us < kExact)
            return static_cast<int>(us < 0 ? 0 : us);
        int octave = 63 - __builtin_clzll(static_cast<unsigned long long>(us));  // floor(log2 us), >= 7
        if (octave >= kFirstOctave + kOctaves)
            return kBuckets - 1;
        const int64_t sub = (us >> (octave - kSubBits)) - kSub;  // 0 to 63
        return kExact + (octave - kFirstOctave) * kSub + static_cast<int>(sub);
    }
    // The least and most value of a bucket.
    static int64_t Lowest(int b)
    {
        if (b < kExact)
            return b;
        const int octave = kFirstOctave + (b - kExact) / kSub;
        const int sub = (b - kExact) % kSub;
        return static_cast<int64_t>(kSub + sub) << (octave - kSubBits);
    }
    static int64_t Highest(int b)
    {
        if (b < kExact)
            return b;
        const int octave = kFirstOctave + (b - kExact) / kSub;
        return Lowest(b) + (int64_t(1) << (octave - kSubBits)) - 1;
    }
    static int64_t Middle(int b) { return Lowest(b) + (Highest(b) - Lowest(b)) / 2; }

private:
    void halve()
    {
        total_ = 0;
        for (uint32_t &c : counts_) {
            c = (c + 1) / 2;  // a bucket in use stays in use
            total_ += c;
        }
    }

    std::array<uint32_t, kBuckets> counts_{};
    uint64_t total_ = 0;  // the sum of counts_
    int64_t count_ = 0;
    int64_t min_ = 0, max_ = 0;
};

}  // namespace lnpoll

#endif
