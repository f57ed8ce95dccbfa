#include "runtime/blocking.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace zelto::runtime::detail {

namespace {
// Enough for every task of the daemon to have a blocking call in flight at once.
constexpr std::size_t kMaxThreads = 64;
}  // namespace

struct BlockingService::Impl {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::unique_ptr<BlockingJob>> queue;
    // The stop sources of the jobs under way, shared with them rather than pointing at the
    // jobs: a job is destroyed before its thread takes the lock again to leave this list,
    // and a shutdown that comes in between still finds its stop source here.
    std::list<std::shared_ptr<std::stop_source>> running;
    std::vector<std::thread> threads;
    std::size_t idle = 0;
    bool stopping = false;

    void worker() {
        ::pthread_setname_np(::pthread_self(), "zelto-blocking");
        std::unique_lock lock(mutex);
        for (;;) {
            ++idle;
            ready.wait(lock, [&] { return stopping || !queue.empty(); });
            --idle;
            if (queue.empty()) return;  // stopping and nothing left
            auto job = std::move(queue.front());
            queue.pop_front();
            if (stopping) job->stop->request_stop();
            auto position = running.insert(running.end(), job->stop);
            lock.unlock();
            job->run();
            job.reset();
            lock.lock();
            running.erase(position);
        }
    }
};

BlockingService::BlockingService(asio::execution_context& context)
    : asio::execution_context::service(context), impl_(std::make_unique<Impl>()) {}

BlockingService::~BlockingService() { shutdown(); }

void BlockingService::submit(std::unique_ptr<BlockingJob> job) {
    std::unique_lock lock(impl_->mutex);
    if (impl_->stopping) job->stop->request_stop();
    impl_->queue.push_back(std::move(job));
    if (impl_->idle < impl_->queue.size() && impl_->threads.size() < kMaxThreads &&
        !impl_->stopping) {
        impl_->threads.emplace_back([impl = impl_.get()] { impl->worker(); });
    }
    lock.unlock();
    impl_->ready.notify_one();
}

void BlockingService::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        for (auto& stop : impl_->running) stop->request_stop();
        for (auto& job : impl_->queue) job->stop->request_stop();
        threads.swap(impl_->threads);
    }
    impl_->ready.notify_all();
    for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
    }
    // A job queued when no thread was left to run it is dropped with its caller.
    std::lock_guard lock(impl_->mutex);
    impl_->queue.clear();
}

}  // namespace zelto::runtime::detail
