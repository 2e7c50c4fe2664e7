// Work splitting for fenwok._core (the pool that bindings/core.cpp runs its
// jobs on): a range of work items cut into
// contiguous chunks, run by the calling thread and up to workers - 1
// threads of a small pool.
//
// The pool lives as long as the process: its threads are started when a
// call first asks for them and then wait for work, so that a call of a
// millisecond does not pay a thread start (tens of microseconds) per
// worker. Pool threads never touch Python. Calls from several Python
// threads share the pool; each caller works on its own job too, so every
// job progresses however busy the pool is. A fork child starts with an
// empty pool (its parent's threads do not exist there).
//
// Every participant takes chunks from one atomic counter. The chunk
// boundaries depend on the range and the chunk size alone, and a chunk is
// computed the same way whichever thread takes it, so results do not
// depend on the number of workers. The calling thread runs a check between
// its chunks (the bindings look for a pending signal there), and an
// exception thrown by a chunk (std::bad_alloc, say) is kept: either stops
// the job, the chunks that have started finish, the rest are never begun,
// and the exception is rethrown on the calling thread.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "kernels/config.h"

namespace fenwok {

// The most threads one call may use; the package refuses more.
constexpr unsigned kMaxWorkers = 256;

// Chunks of contiguous elements for `workers` participants, between
// kChunkMin and kChunkMax (config.h): the last ones are shorter, and
// multiples of 64 elements keep chunks aligned to vectors.
inline std::size_t chunk_size(std::size_t n, unsigned workers) {
    std::size_t c = n / (4 * std::size_t{workers}) + 1;
    c = std::clamp(c, kChunkMin, kChunkMax);
    return (c + 63) & ~std::size_t{63};
}

class Job {
public:
    // work(context, slot, begin, end) computes the items [begin, end). slot
    // names the participant (0 the caller, 1 .. helpers the pool threads
    // that joined), so that each may use scratch memory of its own,
    // allocated before the run.
    using Work = void (*)(void *context, unsigned slot, std::size_t begin, std::size_t end);

    Job(Work work, void *context, std::size_t items, std::size_t chunk)
        : work_(work), context_(context), items_(items), chunk_(chunk ? chunk : 1) {}
    Job(const Job &) = delete;
    Job &operator=(const Job &) = delete;

    // Takes and runs chunks until none is left or the job is stopped;
    // between() after each chunk, true to stop.
    template <class Between>
    void participate(unsigned slot, Between &&between) {
        while (!stopped()) {
            const std::size_t begin = next_.fetch_add(chunk_, std::memory_order_relaxed);
            if (begin >= items_) return;
            const std::size_t end = items_ - begin < chunk_ ? items_ : begin + chunk_;
            try {
                work_(context_, slot, begin, end);
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_mutex_);
                if (!error_) error_ = std::current_exception();
                stop();
                return;
            }
            if (between()) stop();
        }
    }

    void stop() { stopped_.store(true, std::memory_order_relaxed); }
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
    // Read after the run, when no participant is left.
    std::exception_ptr error() const { return error_; }

private:
    friend class Pool;
    Work work_;
    void *context_;
    std::size_t items_, chunk_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stopped_{false};
    std::mutex error_mutex_;
    std::exception_ptr error_;
    // Under the pool's mutex: pool threads that may still join, slots handed
    // out so far, pool threads inside the job now.
    unsigned wanted_ = 0, joined_ = 0, active_ = 0;
};

class Pool {
public:
    // The process's pool. It is never destroyed, so no thread is joined
    // while the interpreter shuts down; its threads end with the process.
    static Pool &get() {
        static std::once_flag once;
        std::call_once(once, [] {
            instance() = new Pool;
            pthread_atfork(nullptr, nullptr, [] { instance() = new Pool; });
        });
        return *instance();
    }

    // Runs the job on the calling thread and up to `helpers` pool threads;
    // between() runs on the calling thread after each of its chunks.
    // Returns when every participant has left the job.
    template <class Between>
    void run(Job &job, unsigned helpers, Between &&between) {
        if (helpers > 0) enter(job, helpers);
        job.participate(0, between);
        if (helpers > 0) leave(job);
    }

private:
    Pool() = default;
    // In a fork child the old pool (its mutex perhaps held by a thread that
    // is gone) is abandoned for a new one.
    static Pool *&instance() {
        static Pool *pool = nullptr;
        return pool;
    }

    void enter(Job &job, unsigned helpers) {
        std::unique_lock<std::mutex> lock(mutex_);
        job.wanted_ = helpers;
        jobs_.push_back(&job);
        // A thread that cannot be started leaves the job to fewer hands.
        try {
            for (; threads_ < helpers && threads_ < kMaxWorkers; ++threads_)
                std::thread([this] { serve(); }).detach();
        } catch (const std::system_error &) {
        }
        lock.unlock();
        work_ready_.notify_all();
    }

    // No pool thread joins from now on; wait for those inside.
    void leave(Job &job) {
        std::unique_lock<std::mutex> lock(mutex_);
        job.wanted_ = 0;
        for (std::size_t k = 0; k < jobs_.size(); ++k)
            if (jobs_[k] == &job) {
                jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(k));
                break;
            }
        job_left_.wait(lock, [&] { return job.active_ == 0; });
    }

    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            Job *job = nullptr;
            for (Job *j : jobs_)
                if (j->wanted_ > 0) {
                    job = j;
                    break;
                }
            if (!job) {
                work_ready_.wait(lock);
                continue;
            }
            --job->wanted_;
            ++job->active_;
            const unsigned slot = ++job->joined_;
            lock.unlock();
            job->participate(slot, [] { return false; });
            lock.lock();
            if (--job->active_ == 0) job_left_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_ready_, job_left_;
    std::vector<Job *> jobs_;
    unsigned threads_ = 0;
};

}  // namespace fenwok
