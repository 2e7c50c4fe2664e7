// The polygon paths' streaming stores: raw SSE2 (in every x86-64), where the
// compiler targets it. An output too large to stay in cache is written
// with non-temporal stores, which cost no read of its lines.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#define FENWOK_STREAM_STORES 1
#endif

namespace fenwok {
namespace polygon {

// The stores of the output rows: streaming (non-temporal) ones for an image
// too large to stay in cache, so that writing a line costs no read of it.
// A row is written from left to right, so the write-combining buffers fill
// whole lines.
struct RowStore {
    bool stream = false;

    void one(double *p, double v) const {
#if FENWOK_STREAM_STORES
        if (stream) {
            long long bits;
            std::memcpy(&bits, &v, sizeof bits);
            _mm_stream_si64(reinterpret_cast<long long *>(p), bits);
            return;
        }
#endif
        *p = v;
    }
    void fill(double *p, std::size_t n, double v) const {
#if FENWOK_STREAM_STORES
        if (stream) {
            double *end = p + n;
            if (p < end && (reinterpret_cast<std::uintptr_t>(p) & 15)) one(p++, v);
            const __m128d vv = _mm_set1_pd(v);
            for (; end - p >= 2; p += 2) _mm_stream_pd(p, vv);
            if (p < end) one(p, v);
            return;
        }
#endif
        std::fill(p, p + n, v);
    }
    // Streaming stores are weakly ordered: make them visible before the
    // band counts as done.
    void done() const {
#if FENWOK_STREAM_STORES
        if (stream) _mm_sfence();
#endif
    }
};

}  // namespace polygon
}  // namespace fenwok
