// A fixed pool of threads that share out one job's items (numbered 0 to
// n - 1) as they come free; the job's caller may go and do other things
// until it waits for the end.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace NES {

class WorkerPool {
public:
    // `work(worker, item)`: worker is the thread's number, 0 to threads - 1.
    using Work = std::function<void(int worker, size_t item)>;
    WorkerPool(int threads, Work work);
    ~WorkerPool();  // stops the threads, after the job under way
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int threads() const { return static_cast<int>(threads_.size()); }
    // Starts a job of `items` items; one job at a time.
    void start(size_t items);
    // Waits for the job to end; rethrows the first exception an item threw.
    void wait();
    // Stops the threads (the job under way ends first); later jobs are refused.
    void stop();

private:
    void loop(int worker);

    Work work_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    // Guarded by mutex_.
    uint64_t generation_ = 0;
    size_t items_ = 0;
    int working_ = 0;  // threads still in the job
    bool stopping_ = false;
    std::exception_ptr error_;
    // Taken without the lock: the next item.
    std::atomic<size_t> next_{0};
};

}  // namespace NES
