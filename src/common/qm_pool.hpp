// One small pool of worker threads shared by every pixel kernel of a module.
//
// `parallel_for(count, grain, body)` calls `body(begin, end)` on disjoint
// ranges that cover [0, count), on the calling thread and the pool's
// workers; with count <= grain, or one thread, it runs inline. The ranges
// depend only on `count` and `grain`, so a body that computes each index on
// its own gives the same result whatever the number of threads. Bodies run
// with the GIL released and touch no Python object.
//
// The pool holds the machine's cores less one worker (the caller is the
// other); the environment variable QM_THREADS, read once at first use, sets
// a lower count. Calls from several threads at once share the same workers,
// so the cores are never oversubscribed by more than the callers
// themselves.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {

namespace pool_detail {

// One parallel_for call: its chunks are claimed by index until none is left.
struct Job {
    std::function<void(std::size_t, std::size_t)> body;
    std::size_t count = 0, chunks = 0, chunk = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::exception_ptr error;

    // Runs chunks until none is left; true when this thread ran the last one.
    void work() {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= chunks) return;
            const std::size_t begin = i * chunk, end = std::min(count, begin + chunk);
            try {
                body(begin, end);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!error) error = std::current_exception();
            }
            if (done.fetch_add(1) + 1 == chunks) {
                std::lock_guard<std::mutex> lock(mutex);
                finished.notify_all();
            }
        }
    }
};

class Pool {
public:
    explicit Pool(unsigned threads) : threads_(std::max(1u, threads)) {
        for (unsigned i = 1; i < threads_; ++i) workers_.emplace_back([this] { run(); });
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : workers_) t.join();
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    unsigned threads() const { return threads_; }

    void submit(const std::shared_ptr<Job>& job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(job);
        }
        wake_.notify_all();
    }

private:
    void run() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                job = queue_.front();
                // A job stays queued while it has chunks to hand out.
                if (job->next.load() >= job->chunks) {
                    queue_.pop_front();
                    continue;
                }
            }
            job->work();
            std::lock_guard<std::mutex> lock(mutex_);
            if (!queue_.empty() && queue_.front() == job) queue_.pop_front();
        }
    }

    unsigned threads_;
    std::vector<std::thread> workers_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
};

inline unsigned configured_threads() {
    unsigned n = std::thread::hardware_concurrency();
    if (n == 0) n = 1;
    if (const char* text = std::getenv("QM_THREADS")) {
        char* end = nullptr;
        const long asked = std::strtol(text, &end, 10);
        if (end != text && asked >= 1) n = std::min(n, static_cast<unsigned>(std::min(asked, 4096L)));
    }
    return n;
}

// The process's pool, made on first use and never destroyed (workers may
// still be parked when the interpreter exits; they hold no Python object).
inline Pool& pool() {
    static Pool* instance = new Pool(configured_threads());
    return *instance;
}

}  // namespace pool_detail

// Threads that parallel_for uses: the workers and the caller.
inline std::size_t pool_threads() { return pool_detail::pool().threads(); }

template <class Body>
void parallel_for(std::size_t count, std::size_t grain, Body&& body) {
    if (count == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    auto& p = pool_detail::pool();
    if (count <= grain || p.threads() == 1) {
        body(std::size_t{0}, count);
        return;
    }
    // Several chunks a thread, so that a slow thread does not hold the rest.
    const std::size_t wanted = std::min<std::size_t>((count + grain - 1) / grain, std::size_t{4} * p.threads());
    auto job = std::make_shared<pool_detail::Job>();
    job->count = count;
    job->chunk = (count + wanted - 1) / wanted;
    job->chunks = (count + job->chunk - 1) / job->chunk;
    job->body = [&body](std::size_t b, std::size_t e) { body(b, e); };
    p.submit(job);
    job->work();
    {
        std::unique_lock<std::mutex> lock(job->mutex);
        job->finished.wait(lock, [&] { return job->done.load() == job->chunks; });
    }
    if (job->error) std::rethrow_exception(job->error);
}

}  // namespace qm
