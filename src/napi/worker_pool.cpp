#include "worker_pool.h"

#include <cstdlib>
#include <string>

namespace melotag::napi {

size_t WorkerPool::default_thread_count() {
    if (const char* setting = std::getenv("MELOTAG_THREADS")) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(setting, &end, 10);
        if (end != setting && *end == '\0' && n >= 1 && n <= 1024) return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

WorkerPool::WorkerPool(size_t threads) {
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() { shut_down_and_join(); }

void WorkerPool::submit(std::unique_ptr<Task> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void WorkerPool::work() {
    for (;;) {
        std::unique_ptr<Task> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task->run();
    }
}

void WorkerPool::shut_down_and_join() {
    std::deque<std::unique_ptr<Task>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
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
