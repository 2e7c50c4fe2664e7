// Hardware bounds measured beside fenwok in the same process: the cost of
// streaming a kernel's input arrays through memory and writing its output,
// and of filling a mask with memset. Built with the module's compiler and
// flags and called through ctypes; each loop does the least work that keeps
// every byte read or written, so nothing faster can do the same job.
//
// The stream bounds and memset also run on T threads (the *_threads forms),
// for fenwok's workers beside them: each thread runs the one-thread loop on
// a contiguous chunk.

#include <algorithm>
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

namespace {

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
                    crew_.emplace_back(&Crew::serve, this, static_cast<unsigned>(crew_.size() + 1), round_);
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

// Runs body(begin, end) on `threads` contiguous chunks of [0, n). The inner
// chunk ends are moved up to the next 64-byte line of out, so no two
// threads write one cache line. Returns 0, or -1 (nothing run) when threads
// is 0 or a thread could not be started.
template <class Body>
int on_threads(const void *out, std::size_t size, std::size_t n, unsigned threads, Body body) {
    if (threads == 0) return -1;
    const auto line = [&](std::size_t i) {
        const std::size_t skew = (reinterpret_cast<std::uintptr_t>(out) + i * size) % 64;
        return skew ? std::min(n, i + (64 - skew + size - 1) / size) : i;
    };
    std::vector<std::size_t> ends(threads + 1, n);
    ends[0] = 0;
    for (unsigned t = 1; t < threads; ++t)  // floor(n t / threads), without overflow
        ends[t] = std::max(ends[t - 1], line(n / threads * t + n % threads * t / threads));
    if (threads == 1) return body(0, n), 0;
    return Crew::get().run(threads, [&](unsigned t) { body(ends[t], ends[t + 1]); });
}

}  // namespace

extern "C" {

// out[i] = sum of eight inputs: 8 doubles read, 1 written per element. The
// sum keeps the compiler from dropping any read.
void stream8(const double *a0, const double *a1, const double *a2, const double *a3,
             const double *a4, const double *a5, const double *a6, const double *a7,
             double *out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = ((a0[i] + a1[i]) + (a2[i] + a3[i])) + ((a4[i] + a5[i]) + (a6[i] + a7[i]));
}

// The per-pixel-edge form's traffic: 12 doubles read, 1 written.
void stream12(const double *const *a, double *out, std::size_t n) {
    const double *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3], *a4 = a[4], *a5 = a[5],
                 *a6 = a[6], *a7 = a[7], *a8 = a[8], *a9 = a[9], *a10 = a[10], *a11 = a[11];
    for (std::size_t i = 0; i < n; ++i)
        out[i] = (((a0[i] + a1[i]) + (a2[i] + a3[i])) + ((a4[i] + a5[i]) + (a6[i] + a7[i]))) +
                 ((a8[i] + a9[i]) + (a10[i] + a11[i]));
}

void fill(unsigned char *out, std::size_t n, int value) { std::memset(out, value, n); }

// The same three on T threads.
int stream8_threads(const double *a0, const double *a1, const double *a2, const double *a3,
                    const double *a4, const double *a5, const double *a6, const double *a7,
                    double *out, std::size_t n, unsigned threads) {
    return on_threads(out, sizeof(double), n, threads, [=](std::size_t lo, std::size_t hi) {
        stream8(a0 + lo, a1 + lo, a2 + lo, a3 + lo, a4 + lo, a5 + lo, a6 + lo, a7 + lo, out + lo, hi - lo);
    });
}

int stream12_threads(const double *const *a, double *out, std::size_t n, unsigned threads) {
    return on_threads(out, sizeof(double), n, threads, [=](std::size_t lo, std::size_t hi) {
        const double *part[12];
        for (int k = 0; k < 12; ++k) part[k] = a[k] + lo;
        stream12(part, out + lo, hi - lo);
    });
}

int fill_threads(unsigned char *out, std::size_t n, int value, unsigned threads) {
    return on_threads(out, 1, n, threads, [=](std::size_t lo, std::size_t hi) { fill(out + lo, hi - lo, value); });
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
