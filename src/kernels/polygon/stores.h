// The polygon paths' streaming stores. An output too large to stay in cache
// is written with non-temporal stores, which cost no read of its lines:
// Highway's Stream on whole vectors, dispatched to the best target of the
// CPU (stores.cpp; a plain store where a target has no such store), and
// plain stores without Highway.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if FENWOK_HAVE_HWY
#include <hwy/cache_control.h>  // FlushStream
#endif

namespace fenwok {
namespace polygon {

// dst[0..n) = src[0..n) and dst[0..n) = v with streaming stores; dst aligned
// to kStreamAlign bytes (stores.cpp).
constexpr std::size_t kStreamAlign = 64;  // the widest vector of x86, a cache line
void stream_copy(const double *src, double *dst, std::size_t n);
void stream_fill(double *dst, std::size_t n, double v);

// The stores of the output rows of one band: streaming ones for an image
// too large to stay in cache, so that writing a line costs no read of it.
// The rows are written from left to right and one after the other, so
// the band's output is one run of addresses: the writes gather in a buffer
// (in cache) that goes out in whole aligned vectors, and a long fill goes
// out directly. A write anywhere but where the last one ended is still
// right, it only starts a new run (the elements before its first aligned
// address are stored plainly).
class RowStore {
public:
    explicit RowStore(bool stream) : stream_(kHaveStreams && stream) {}
    RowStore(const RowStore &) = delete;
    RowStore &operator=(const RowStore &) = delete;

    void one(double *p, double v) {
        if (!stream_) {
            *p = v;
            return;
        }
        put(p, 1, v);
    }
    void fill(double *p, std::size_t n, double v) {
        if (!stream_) {
            std::fill(p, p + n, v);
            return;
        }
        put(p, n, v);
    }
    // Everything written, and the streaming stores (weakly ordered) made
    // visible, before the band counts as done.
    void done() {
        if (!stream_) return;
        drain();
#if FENWOK_HAVE_HWY
        hwy::FlushStream();
#endif
    }

private:
#if FENWOK_HAVE_HWY
    static constexpr bool kHaveStreams = true;
#else
    static constexpr bool kHaveStreams = false;
#endif
    static constexpr std::size_t kLine = kStreamAlign / sizeof(double);
    static constexpr std::size_t kHeld = 64 * kLine;   // 4 KiB: in the first-level cache
    static constexpr std::size_t kDirect = 8 * kLine;  // a fill this long skips the buffer

    static bool aligned(const double *p) {
        return reinterpret_cast<std::uintptr_t>(p) % kStreamAlign == 0;
    }

    void put(double *p, std::size_t n, double v) {
        if (count_ != 0 && p != base_ + count_) drain();
        if (count_ == 0) {
            for (; n != 0 && !aligned(p); --n) *p++ = v;
            base_ = p;
        }
        while (n != 0) {
            if (n >= kDirect) {
                // The buffer topped up to a whole line and written, then the
                // fill's whole lines straight to out.
                const std::size_t top = (kLine - count_ % kLine) % kLine;
                std::fill(buf_ + count_, buf_ + count_ + top, v);
                count_ += top, n -= top;
                write_held();
                const std::size_t m = n / kLine * kLine;
                stream_fill(base_, m, v);
                base_ += m, n -= m;
            }
            const std::size_t m = std::min(n, kHeld - count_);
            std::fill(buf_ + count_, buf_ + count_ + m, v);
            count_ += m, n -= m;
            if (count_ == kHeld) write_held();
        }
    }
    // The held elements, a whole number of lines, to out.
    void write_held() {
        stream_copy(buf_, base_, count_);
        base_ += count_;
        count_ = 0;
    }
    // The held elements to out: the whole lines streamed, the rest plainly.
    void drain() {
        const std::size_t lines = count_ / kLine * kLine;
        stream_copy(buf_, base_, lines);
        std::copy(buf_ + lines, buf_ + count_, base_ + lines);
        count_ = 0;
    }

    bool stream_;
    double *base_ = nullptr;  // where buf_[0] goes: aligned, while count_ > 0
    std::size_t count_ = 0;
    alignas(kStreamAlign) double buf_[kHeld];
};

}  // namespace polygon
}  // namespace fenwok
