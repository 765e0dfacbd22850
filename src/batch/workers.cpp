/*
 * Runs one job at a time on a fixed set of threads. start() sets the item count, resets the shared
 * counter and bumps a generation that wakes every thread. Each thread claims item indices with an
 * atomic fetch_add until they run out, and the last thread to finish wakes wait(). The first
 * exception caught in a job is kept and rethrown by wait(). stop() waits for a running job before
 * it sets stopping_ and joins.
 */
#include "batch/workers.h"

#include <stdexcept>

namespace NES {

WorkerPool::WorkerPool(int threads, Work work) : work_(std::move(work)) {
    threads_.reserve(threads);
    try {
        for (int t = 0; t < threads; ++t) threads_.emplace_back([this, t] { loop(t); });
    } catch (...) {
        // Joins the threads already made; working_ is 0, so stop does not block.
        stop();
        throw;
    }
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // A job under way runs to its end before the threads are told to quit.
        done_.wait(lock, [this] { return working_ == 0; });
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
}

void WorkerPool::start(size_t items) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) throw std::runtime_error("the batch's threads were stopped (closed)");
        if (working_ != 0) throw std::logic_error("WorkerPool::start: a job is under way");
        items_ = items;
        next_.store(0, std::memory_order_relaxed);
        error_ = nullptr;
        // One count per thread, not per item; with zero threads no item runs and wait returns at
        // once.
        working_ = static_cast<int>(threads_.size());
        ++generation_;
    }
    wake_.notify_all();
}

void WorkerPool::wait() {
    std::exception_ptr error;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return working_ == 0; });
        error = error_;
        error_ = nullptr;
    }
    if (error) std::rethrow_exception(error);
}

void WorkerPool::loop(int worker) {
    uint64_t seen = 0;
    for (;;) {
        size_t items;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The generation makes a thread run each job once, even if it wakes again before the
            // next start.
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            items = items_;
        }
        std::exception_ptr error;
        // Each thread's last fetch_add passes `items`; the counter is only reset under the mutex
        // in start.
        for (size_t item; (item = next_.fetch_add(1, std::memory_order_relaxed)) < items;) {
            try {
                work_(worker, item);
            } catch (...) {
                // The thread keeps going, so every item is tried even after a failure.
                if (!error) error = std::current_exception();
            }
        }
        bool last;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (error && !error_) error_ = error;
            last = --working_ == 0;
        }
        if (last) done_.notify_all();
    }
}

}  // namespace NES
