// The worker threads on which every operation runs: one per CPU the process may use, less
// the one the JavaScript thread needs on five CPUs or more, unless MELOTAG_THREADS says
// otherwise. Tasks are move-only closures.
//
// Waking a sleeping thread is a system call and, on a virtual machine, an interrupt to
// another CPU: it cost the submitting JavaScript thread more than the rest of a call.
// So a worker that finds the queue empty first watches it for a short while, up to
// half the pool at a time, and a submission wakes a sleeper only when no worker is
// watching; a worker that takes a task and leaves more behind wakes the next one itself.
// Workers claim a task (a counter) before they lock the queue, so a new task draws one
// watcher to the lock, not all of them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace melotag::napi {

class Task {
public:
    virtual ~Task() = default;
    virtual void run() = 0;
};

template <class F>
class ClosureTask final : public Task {
public:
    explicit ClosureTask(F f) : f_(std::move(f)) {}
    void run() override { f_(); }

private:
    F f_;
};

template <class F>
std::unique_ptr<Task> make_task(F f) {
    return std::make_unique<ClosureTask<F>>(std::move(f));
}

class WorkerPool {
public:
    explicit WorkerPool(size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::unique_ptr<Task> task);
    // As submit, but at most half the pool (one on a pool of one or two) runs these tasks
    // at once: the others wait here, in order, for one to end. For tasks that wait on
    // another thread, which must leave workers for the tasks that thread may wait for.
    void submit_capped(std::unique_ptr<Task> task);
    // Stops taking tasks, drops the queued ones and waits for the running ones.
    void shut_down_and_join();
    // At process exit: stops the threads without waiting for them.
    void abandon();

    static size_t default_thread_count();
    // The threads that started (fewer than asked when the system refused more).
    size_t size() const { return threads_.size(); }
    // The error number of the refused thread, 0 when all started.
    int start_error() const { return start_error_; }

private:
    void work();
    // The next task, or null when the pool stops.
    std::unique_ptr<Task> next_task();
    // Takes the claim to one queued task, if there is one no other worker has claimed.
    bool claim();
    // Watches the queue for a while, if few enough others already do; true when it
    // claimed a task.
    bool watch_queue();
    // Submits a capped task that holds a place under the cap; the next one takes it
    // when it ends.
    void start_capped(std::unique_ptr<Task> task);
    void end_capped();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::unique_ptr<Task>> queue_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
    size_t sleeping_ = 0;               // guarded by mutex_
    std::atomic<size_t> unclaimed_{0};  // queued tasks no worker has claimed yet
    std::atomic<size_t> watching_{0};
    std::atomic<size_t> max_watching_{0};  // set once the threads have started
    int start_error_ = 0;
    size_t max_capped_ = 1;
    size_t capped_running_ = 0;                     // guarded by mutex_
    std::deque<std::unique_ptr<Task>> capped_waiting_;  // guarded by mutex_
};

}  // namespace melotag::napi
