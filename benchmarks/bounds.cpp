// Hardware bounds measured beside fenwok in the same process: the cost of
// streaming a kernel's input arrays through memory and writing its output,
// and of filling a mask with memset. Built with the module's compiler and
// flags and called through ctypes; each loop does the least work that keeps
// every byte read or written, so nothing faster can do the same job.
//
// The stream bounds and memset also run on T threads (the *_threads forms),
// for fenwok's workers beside them: the threads run the one-thread loop on
// contiguous chunks that they take from a shared counter, cut as
// fenwok._core cuts its calls (chunk_size, src/bindings/pool.h).
//
// Both choices are fenwok's, and with either one missing fenwok beats its
// bound on a few threads: outputs of 4 MiB or more are written with
// streaming stores, as the module writes its own (kStreamBytes,
// src/kernels/config.h), which skip reading the old contents of out into the cache
// (one stream in ten fewer for the kernels); and chunks from a counter keep
// every thread busy to the end where one fixed part per thread waits for
// the slowest thread. (memset chooses its stores by the size of each part,
// so fill streams on its own.)

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bindings/pool.h"
#include "kernels/config.h"

namespace {

using fenwok::kStreamBytes;

// Threads kept from call to call, as fenwok keeps its workers: starting one
// costs tens to hundreds of microseconds, which a bound must not pay where
// fenwok does not. Never destroyed (its threads end with the process).
class Crew {
public:
    static Crew &get() {
        static Crew *crew = new Crew;
        return *crew;
    }

    // Runs part(t) for t in [0, threads), t = 0 on the calling thread, and
    // returns when all are done; -1, with nothing run, where a thread could
    // not be started. One call at a time.
    int run(unsigned threads, const std::function<void(unsigned)> &part) {
        std::lock_guard<std::mutex> one(call_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            try {
                while (crew_.size() + 1 < threads)
                    crew_.emplace_back(&Crew::serve, this, static_cast<unsigned>(crew_.size() + 1),
                                       round_);
            } catch (const std::system_error &) {
                return -1;
            }
            part_ = &part;
            wanted_ = threads;
            left_ = threads - 1;
            ++round_;
        }
        go_.notify_all();
        part(0);
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return left_ == 0; });
        return 0;
    }

private:
    void serve(unsigned id, unsigned long seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            go_.wait(lock, [&] { return round_ != seen; });
            seen = round_;
            if (id >= wanted_) continue;
            const std::function<void(unsigned)> &part = *part_;
            lock.unlock();
            part(id);
            lock.lock();
            if (--left_ == 0) done_.notify_one();
        }
    }

    std::mutex call_, mutex_;
    std::condition_variable go_, done_;
    std::vector<std::thread> crew_;
    const std::function<void(unsigned)> *part_ = nullptr;
    unsigned long round_ = 0;
    unsigned wanted_ = 0, left_ = 0;
};

// Runs body(begin, end) on the chunks of [0, n), `threads` threads taking
// them in turn. The chunk ends are moved up to the next 64-byte line of out
// (elements of `size` bytes), so no two threads write one cache line.
// Returns 0, or -1 (nothing run) when threads is 0 or a thread could not
// be started.
template <class Body>
int on_threads(const void *out, std::size_t size, std::size_t n, unsigned threads, Body body) {
    if (threads == 0) return -1;
    if (threads == 1) return body(0, n), 0;
    const auto line = [&](std::size_t i) {
        const std::size_t skew = (reinterpret_cast<std::uintptr_t>(out) + i * size) % 64;
        return skew ? std::min(n, i + (64 - skew + size - 1) / size) : i;
    };
    const std::size_t chunk = fenwok::chunk_size(n, threads);
    const std::size_t chunks = (n + chunk - 1) / chunk;
    std::atomic<std::size_t> next{0};
    return Crew::get().run(threads, [&](unsigned) {
        for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < chunks;)
            body(k == 0 ? 0 : line(k * chunk), line(std::min(n, (k + 1) * chunk)));
    });
}

// out[i] = the sum of K inputs at i, added in a fixed order (the sum keeps
// the compiler from dropping any read); load(p) reads p at i, one element
// or a vector of two.
template <int K, class Load>
auto sum(const double *const *a, Load load) {
    if constexpr (K == 2) {
        return load(a[0]) + load(a[1]);
    } else if constexpr (K == 6) {
        return ((load(a[0]) + load(a[1])) + (load(a[2]) + load(a[3]))) + (load(a[4]) + load(a[5]));
    } else {
        auto s = ((load(a[0]) + load(a[1])) + (load(a[2]) + load(a[3]))) +
                 ((load(a[4]) + load(a[5])) + (load(a[6]) + load(a[7])));
        if constexpr (K == 12) s = s + ((load(a[8]) + load(a[9])) + (load(a[10]) + load(a[11])));
        return s;
    }
}

// The sums of [lo, hi) into out; streamed where stream is set.
template <int K>
void sums(const double *const *a, double *out, std::size_t lo, std::size_t hi, bool stream) {
    std::size_t i = lo;
#if defined(__SSE2__)
    if (stream && reinterpret_cast<std::uintptr_t>(out) % sizeof(double) == 0) {
        // Streaming stores take 16-byte aligned addresses.
        if (i < hi && reinterpret_cast<std::uintptr_t>(out + i) % 16 != 0) {
            out[i] = sum<K>(a, [i](const double *p) { return p[i]; });
            ++i;
        }
        for (; i + 2 <= hi; i += 2)
            _mm_stream_pd(out + i, sum<K>(a, [i](const double *p) { return _mm_loadu_pd(p + i); }));
        _mm_sfence();
    }
#endif
    for (; i < hi; ++i) out[i] = sum<K>(a, [i](const double *p) { return p[i]; });
}

// n bytes of value, streamed where stream is set.
void fill_bytes(unsigned char *out, std::size_t n, int value, bool stream) {
#if defined(__SSE2__)
    const std::size_t head = (16 - reinterpret_cast<std::uintptr_t>(out) % 16) % 16;
    if (stream && n >= head + 16) {
        std::memset(out, value, head);
        const __m128i v = _mm_set1_epi8(static_cast<char>(value));
        std::size_t i = head;
        for (; i + 16 <= n; i += 16) _mm_stream_si128(reinterpret_cast<__m128i *>(out + i), v);
        _mm_sfence();
        std::memset(out + i, value, n - i);
        return;
    }
#endif
    (void)stream;
    std::memset(out, value, n);
}

}  // namespace

extern "C" {

// out[i] = sum of eight inputs: 8 doubles read, 1 written per element.
void stream8(const double *a0, const double *a1, const double *a2, const double *a3,
             const double *a4, const double *a5, const double *a6, const double *a7, double *out,
             std::size_t n) {
    const double *a[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
    sums<8>(a, out, 0, n, n * sizeof(double) >= kStreamBytes);
}

// The per-pixel-edge form's traffic: 12 doubles read, 1 written.
void stream12(const double *const *a, double *out, std::size_t n) {
    sums<12>(a, out, 0, n, n * sizeof(double) >= kStreamBytes);
}

// The disk and ellipse kernels' traffic: u and v (a constant Jacobian
// reaches them as four numbers), or those and four Jacobian arrays.
void stream2(const double *a0, const double *a1, double *out, std::size_t n) {
    const double *a[2] = {a0, a1};
    sums<2>(a, out, 0, n, n * sizeof(double) >= kStreamBytes);
}

void stream6(const double *a0, const double *a1, const double *a2, const double *a3,
             const double *a4, const double *a5, double *out, std::size_t n) {
    const double *a[6] = {a0, a1, a2, a3, a4, a5};
    sums<6>(a, out, 0, n, n * sizeof(double) >= kStreamBytes);
}

void fill(unsigned char *out, std::size_t n, int value) {
    fill_bytes(out, n, value, n >= kStreamBytes);
}

// The same on T threads; each part streams when the whole output does.
int stream8_threads(const double *a0, const double *a1, const double *a2, const double *a3,
                    const double *a4, const double *a5, const double *a6, const double *a7,
                    double *out, std::size_t n, unsigned threads) {
    const double *a[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
    const bool stream = n * sizeof(double) >= kStreamBytes;
    return on_threads(out, sizeof(double), n, threads,
                      [&](std::size_t lo, std::size_t hi) { sums<8>(a, out, lo, hi, stream); });
}

int stream12_threads(const double *const *a, double *out, std::size_t n, unsigned threads) {
    const bool stream = n * sizeof(double) >= kStreamBytes;
    return on_threads(out, sizeof(double), n, threads,
                      [&](std::size_t lo, std::size_t hi) { sums<12>(a, out, lo, hi, stream); });
}

int stream6_threads(const double *const *a, double *out, std::size_t n, unsigned threads) {
    const bool stream = n * sizeof(double) >= kStreamBytes;
    return on_threads(out, sizeof(double), n, threads,
                      [&](std::size_t lo, std::size_t hi) { sums<6>(a, out, lo, hi, stream); });
}

int fill_threads(unsigned char *out, std::size_t n, int value, unsigned threads) {
    const bool stream = n >= kStreamBytes;
    return on_threads(out, 1, n, threads, [&](std::size_t lo, std::size_t hi) {
        fill_bytes(out + lo, hi - lo, value, stream);
    });
}

// The divider bound of the half-plane kernel: its eight divisions and one
// square root per pixel, on a block that stays in L1, so memory costs
// nothing. Built for the widest vectors the CPU has, as the module's SIMD
// loops are; without fast-math no division can become a reciprocal.
// (A square root that may set errno is not vectorised: this file is built
// with -fno-math-errno, which changes nothing else in it.)
#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void divide(const double *a, double *out, std::size_t block, std::size_t reps) {
    for (std::size_t r = 0; r < reps; ++r)
        for (std::size_t i = 0; i < block; ++i) {
            const double x = a[i];
            out[i] = (((1.5 / x + 2.5 / x) + (3.5 / x + 4.5 / x)) +
                      ((5.5 / x + 6.5 / x) + (7.5 / x + 8.5 / x))) +
                     std::sqrt(x);
        }
}

}  // extern "C"
