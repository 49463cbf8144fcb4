#include "worker_pool.h"

#include <chrono>
#include <cstdlib>
#include <string>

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

}  // namespace

size_t WorkerPool::default_thread_count() {
    if (const char* setting = std::getenv("MELOTAG_THREADS")) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(setting, &end, 10);
        if (end != setting && *end == '\0' && n >= 1 && n <= 1024) return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// Half the pool watches at most: with fewer, the JavaScript thread still woke a worker
// for most calls when many were in flight. None on a small machine, where a watcher
// would take a core from the JavaScript thread.
WorkerPool::WorkerPool(size_t threads) : max_watching_(threads >= 4 ? threads / 2 : 0) {
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() { shut_down_and_join(); }

void WorkerPool::submit(std::unique_ptr<Task> task) {
    bool wake_one = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        queue_.push_back(std::move(task));
        queued_.store(queue_.size(), std::memory_order_relaxed);
        // A watcher that gives up takes the lock and looks at the queue before it sleeps.
        wake_one = sleeping_ > 0 && watching_.load() == 0;
    }
    if (wake_one) wake_.notify_one();
}

void WorkerPool::watch_queue() {
    if (watching_.fetch_add(1) >= max_watching_) {
        watching_.fetch_sub(1);
        return;
    }
    const auto until = std::chrono::steady_clock::now() + watch_time;
    for (unsigned i = 1; queued_.load(std::memory_order_relaxed) == 0; ++i) {
        cpu_relax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    watching_.fetch_sub(1);
}

std::unique_ptr<Task> WorkerPool::next_task() {
    std::unique_lock lock(mutex_);
    bool watched = false;
    for (;;) {
        if (stopping_) return nullptr;
        if (!queue_.empty()) {
            std::unique_ptr<Task> task = std::move(queue_.front());
            queue_.pop_front();
            queued_.store(queue_.size(), std::memory_order_relaxed);
            const bool wake_one = !queue_.empty() && sleeping_ > 0 && watching_.load() == 0;
            lock.unlock();
            if (wake_one) wake_.notify_one();
            return task;
        }
        if (!watched && max_watching_ > 0) {
            watched = true;
            lock.unlock();
            watch_queue();
            lock.lock();
            continue;
        }
        ++sleeping_;
        wake_.wait(lock);
        --sleeping_;
        watched = false;
    }
}

void WorkerPool::work() {
    while (std::unique_ptr<Task> task = next_task()) task->run();
}

void WorkerPool::shut_down_and_join() {
    std::deque<std::unique_ptr<Task>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        queued_.store(0, std::memory_order_relaxed);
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
