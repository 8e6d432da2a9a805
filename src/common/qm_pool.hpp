// The worker threads that CPU kernels split their rows over.
//
//     qm::parallel_for(rows, grain, [&](std::size_t begin, std::size_t end) {
//         for (std::size_t y = begin; y < end; ++y) ...
//     });
//
// calls the body on disjoint ranges that cover [0, rows), on the calling
// thread and on the pool's workers, and returns when every range is done.
// Work of at most `grain` rows runs inline on the caller. A body computes
// each row on its own, so the result is the same bits whatever the number of
// threads and however the rows are split.
//
// One pool per extension module, started on first use and sized to the
// cores this process may run on; the environment variable QM_THREADS,
// read once at that first use, lowers (or, for tests, fixes) the count, and
// QM_THREADS=1 runs everything on the caller. Callers on several Python
// threads at once share the same workers, so the cores are never
// oversubscribed by more than one pool's worth. Bodies run with the GIL
// released and must not touch Python objects; an exception thrown by a body
// is passed to the caller once every range has finished.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#include <unistd.h>
#endif

namespace qm {

namespace detail {

// One parallel_for call: its ranges are handed out by an atomic counter, so
// any number of threads can take part.
struct PoolJob {
    void (*run)(void* body, std::size_t begin, std::size_t end) = nullptr;
    void* body = nullptr;
    std::size_t count = 0;
    std::size_t chunk = 0;
    std::size_t chunks = 0;
    std::atomic<std::size_t> next{0};
    // Guarded by the pool's mutex.
    std::size_t finished = 0;
    int helpers = 0;
    std::exception_ptr error;

    // Runs ranges until none is left; answers how many this thread ran.
    std::size_t work(std::exception_ptr& first_error) {
        std::size_t ran = 0;
        for (;;) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= chunks) return ran;
            const std::size_t begin = i * chunk;
            const std::size_t end = std::min(count, begin + chunk);
            try {
                run(body, begin, end);
            } catch (...) {
                if (!first_error) first_error = std::current_exception();
            }
            ++ran;
        }
    }
};

inline std::size_t available_cores() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

inline std::size_t configured_threads() {
    std::size_t threads = available_cores();
    if (const char* text = std::getenv("QM_THREADS")) {
        char* end = nullptr;
        const long asked = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && asked >= 1) threads = static_cast<std::size_t>(std::min(asked, 1024L));
    }
    return threads;
}

class Pool {
public:
    explicit Pool(std::size_t threads) : threads_(threads) {
        for (std::size_t i = 1; i < threads_; ++i) std::thread([this] { serve(); }).detach();
    }

    std::size_t threads() const { return threads_; }

    void run(PoolJob& job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(&job);
        }
        wake_.notify_all();
        std::exception_ptr error;
        const std::size_t ran = job.work(error);
        std::unique_lock<std::mutex> lock(mutex_);
        job.finished += ran;
        if (error && !job.error) job.error = error;
        done_.wait(lock, [&] { return job.finished == job.chunks && job.helpers == 0; });
        remove(job);
        lock.unlock();
        if (job.error) std::rethrow_exception(job.error);
    }

private:
    void remove(PoolJob& job) {
        const auto it = std::find(queue_.begin(), queue_.end(), &job);
        if (it != queue_.end()) queue_.erase(it);
    }

    // A worker takes the oldest job that still has ranges, helps with it,
    // and reports its share; the caller leaves only once no worker holds
    // its job.
    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty(); });
            PoolJob* job = queue_.front();
            if (job->next.load(std::memory_order_relaxed) >= job->chunks) {
                queue_.pop_front();  // all handed out; its caller finishes it
                continue;
            }
            ++job->helpers;
            lock.unlock();
            std::exception_ptr error;
            const std::size_t ran = job->work(error);
            lock.lock();
            job->finished += ran;
            if (error && !job->error) job->error = error;
            --job->helpers;
            if (job->finished == job->chunks && job->helpers == 0) done_.notify_all();
        }
    }

    const std::size_t threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<PoolJob*> queue_;
};

// This module's pool, made on first use and never destroyed: its detached
// workers wait for work until the process ends. A child made by fork() has
// no workers, so it makes a pool of its own.
inline Pool& pool() {
    static std::mutex made;
    static Pool* current = nullptr;
#if defined(__linux__)
    static pid_t owner = 0;
    std::lock_guard<std::mutex> lock(made);
    if (current == nullptr || owner != getpid()) {
        current = new Pool(configured_threads());
        owner = getpid();
    }
#else
    std::lock_guard<std::mutex> lock(made);
    if (current == nullptr) current = new Pool(configured_threads());
#endif
    return *current;
}

}  // namespace detail

// The least pixels worth a thread, and the least rows of `width` pixels
// that hold them: the grain of row-split kernels.
inline constexpr std::size_t kGrainPixels = std::size_t{1} << 14;

inline std::size_t grain_rows(std::size_t width) {
    return std::max<std::size_t>(1, kGrainPixels / std::max<std::size_t>(width, 1));
}

// How many threads parallel_for uses (the caller's included).
inline std::size_t pool_threads() { return detail::pool().threads(); }

template <class Body>
void parallel_for(std::size_t count, std::size_t grain, Body&& body) {
    if (count == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    if (count <= grain) {
        body(std::size_t{0}, count);
        return;
    }
    detail::Pool& workers = detail::pool();
    const std::size_t threads = workers.threads();
    if (threads <= 1) {
        body(std::size_t{0}, count);
        return;
    }
    // About four ranges a thread, so that uneven rows even out, and never
    // fewer rows in a range than the grain.
    const std::size_t wanted = threads * 4;
    const std::size_t chunk = std::max(grain, (count + wanted - 1) / wanted);
    using Callable = std::remove_reference_t<Body>;
    detail::PoolJob job;
    job.body = const_cast<void*>(static_cast<const volatile void*>(&body));
    job.run = [](void* b, std::size_t begin, std::size_t end) { (*static_cast<Callable*>(b))(begin, end); };
    job.count = count;
    job.chunk = chunk;
    job.chunks = (count + chunk - 1) / chunk;
    workers.run(job);
}

}  // namespace qm
