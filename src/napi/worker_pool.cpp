#include "worker_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>

#if defined(__linux__)
#include <sched.h>
#endif

namespace melotag::napi {

namespace {

// Long enough to see the next call of a caller that awaits each result; short enough
// that an idle pool is asleep at once.
constexpr auto watch_time = std::chrono::microseconds(50);

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The CPUs this process may run on (a CPU set or a container's limit makes them fewer than
// the machine's).
size_t usable_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<size_t>(n);
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace

size_t WorkerPool::default_thread_count() {
    if (const char* setting = std::getenv("MELOTAG_THREADS")) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(setting, &end, 10);
        if (end != setting && *end == '\0' && n >= 1 && n <= 1024) return n;
    }
    // From five CPUs on, one stays free for the JavaScript thread, which makes every
    // result object and settles every call: a read costs it about a fifth of what it
    // costs a worker, so with more workers than that it is the bottleneck and must not
    // wait for a core behind them. On fewer CPUs the workers are the bottleneck and each
    // CPU gets one (on two CPUs, two workers read about 1.8 times what one does).
    const size_t cpus = usable_cpus();
    return cpus <= 4 ? cpus : cpus - 1;
}

// Half the pool watches at most: with fewer, the JavaScript thread still woke a worker
// for most calls when many were in flight. None on a small machine, where a watcher
// would take a core from the JavaScript thread.
// A process at its limit of threads or memory gets the threads it can have; with none,
// start_error() says why.
WorkerPool::WorkerPool(size_t threads) {
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error& e) {
            start_error_ = e.code().value();
            break;
        }
    }
    max_watching_ = threads_.size() >= 4 ? threads_.size() / 2 : 0;
    max_capped_ = std::max<size_t>(1, threads_.size() / 2);
}

WorkerPool::~WorkerPool() { shut_down_and_join(); }

void WorkerPool::submit(std::unique_ptr<Task> task) {
    bool wake_one = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        queue_.push_back(std::move(task));
        unclaimed_.fetch_add(1);
        // A watcher that gives up takes the lock and looks again before it sleeps.
        wake_one = sleeping_ > 0 && watching_.load() == 0;
    }
    if (wake_one) wake_.notify_one();
}

void WorkerPool::submit_capped(std::unique_ptr<Task> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (capped_running_ >= max_capped_) {
            capped_waiting_.push_back(std::move(task));
            return;
        }
        ++capped_running_;
    }
    start_capped(std::move(task));
}

void WorkerPool::start_capped(std::unique_ptr<Task> task) {
    // The pool outlives its running tasks: it is joined, or left for good at process exit.
    submit(make_task([this, task = std::move(task)]() mutable {
        task->run();
        task.reset();
        end_capped();
    }));
}

void WorkerPool::end_capped() {
    std::unique_ptr<Task> next;
    {
        std::lock_guard lock(mutex_);
        if (capped_waiting_.empty()) {
            --capped_running_;
            return;
        }
        next = std::move(capped_waiting_.front());
        capped_waiting_.pop_front();
    }
    start_capped(std::move(next));
}

bool WorkerPool::claim() {
    size_t n = unclaimed_.load(std::memory_order_relaxed);
    while (n > 0)
        if (unclaimed_.compare_exchange_weak(n, n - 1)) return true;
    return false;
}

bool WorkerPool::watch_queue() {
    if (watching_.fetch_add(1) >= max_watching_) {
        watching_.fetch_sub(1);
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + watch_time;
    bool claimed = false;
    for (unsigned i = 1;; ++i) {
        // One watcher wins a new task; the others go on watching.
        if (unclaimed_.load(std::memory_order_relaxed) > 0 && claim()) {
            claimed = true;
            break;
        }
        cpu_relax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    watching_.fetch_sub(1);
    return claimed;
}

std::unique_ptr<Task> WorkerPool::next_task() {
    bool watched = false;
    for (;;) {
        bool claimed = claim();
        if (!claimed && !watched) {
            watched = true;
            claimed = watch_queue();
        }
        if (claimed) {
            // A claim is a task in the queue that no other worker takes.
            std::unique_lock lock(mutex_);
            if (stopping_) return nullptr;
            std::unique_ptr<Task> task = std::move(queue_.front());
            queue_.pop_front();
            const bool wake_one = unclaimed_.load() > 0 && sleeping_ > 0 && watching_.load() == 0;
            lock.unlock();
            if (wake_one) wake_.notify_one();
            return task;
        }
        std::unique_lock lock(mutex_);
        if (stopping_) return nullptr;
        if (unclaimed_.load() > 0) continue;
        ++sleeping_;
        wake_.wait(lock);
        --sleeping_;
        if (stopping_) return nullptr;
        watched = false;
    }
}

void WorkerPool::work() {
    while (std::unique_ptr<Task> task = next_task()) task->run();
}

void WorkerPool::shut_down_and_join() {
    std::deque<std::unique_ptr<Task>> dropped, dropped_capped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        dropped_capped.swap(capped_waiting_);
        unclaimed_.store(0);
    }
    wake_.notify_all();
    for (auto& thread : threads_) {
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
    threads_.clear();
}

void WorkerPool::abandon() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.detach();
    threads_.clear();
}

}  // namespace melotag::napi
