// The daemon's asynchronous runtime: one Boost.Asio io_context driven by N worker threads
// named "zelto-worker". Tasks (task.h) run on it; blocking work goes to the blocking pool
// (blocking.h); N lanes of one thread each (lanes.h) carry work that is one coroutine per
// client. Shutting it down cancels what still runs and joins every thread it owns.
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "utils/result.h"

namespace zelto::runtime {

namespace asio = boost::asio;

/// The executor every task of the daemon runs on.
using Executor = asio::any_io_executor;

/// Name of the environment variable that sets the number of worker threads.
inline constexpr std::string_view kWorkerCountVariable = "ZELTO_WORKER_THREADS";

/// Parses a worker count: a positive decimal integer (digits only), none otherwise.
std::optional<std::size_t> parse_worker_count(std::string_view text);

/// Processors this process may run on: the CPUs of its affinity mask, else the number
/// of online processors, else 1.
std::size_t usable_processors();

/// The CPUs of the calling thread's affinity mask, in ascending order; empty when the mask
/// cannot be read.
std::vector<int> affinity_cpus();

/// Keeps the calling thread to CPU `cpu` alone; false when the system refuses.
bool keep_thread_to_cpu(int cpu);

/// Worker count for a new runtime: the environment variable when it holds a positive
/// decimal integer, else usable_processors().
std::size_t worker_count_from_env();

/// The multi-threaded scheduler with its I/O, signal and timer facilities.
class Runtime {
public:
    /// Builds a runtime with `workers` threads; a failure (descriptors or threads refused)
    /// is returned as an error with the system's message.
    static Result<std::unique_ptr<Runtime>> build(std::size_t workers);

    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    /// The executor of the worker threads.
    Executor executor();

    /// Number of worker threads.
    std::size_t worker_count() const { return threads_.size(); }

    /// Runs `work` on the runtime and blocks the calling thread until it has finished;
    /// its exception, if any, is rethrown here.
    template <class T>
    T block_on(asio::awaitable<T> work) {
        std::promise<T> promise;
        auto result = promise.get_future();
        asio::co_spawn(asio::make_strand(executor()), std::move(work),
                       [&promise](std::exception_ptr error, T value) {
                           if (error) promise.set_exception(error);
                           else promise.set_value(std::move(value));
                       });
        return result.get();
    }
    void block_on(asio::awaitable<void> work);

    /// Cancels every pending task (dropping it where it is suspended), stops the
    /// workers and joins every thread of the runtime, the blocking pool's included.
    /// Safe to call more than once.
    void shutdown();

private:
    explicit Runtime(std::size_t workers);

    std::unique_ptr<asio::io_context> context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_guard_;
    std::vector<std::thread> threads_;
};

}  // namespace zelto::runtime
