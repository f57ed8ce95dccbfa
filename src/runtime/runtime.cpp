/*
 * Sizes the pool of worker threads that share one io_context, starts it, hands it work and tears
 * it down. The worker count comes from the environment when that parses, else from the affinity
 * mask, else from the online processors. build() turns an exception of the constructor into an
 * error result; each worker then stays in run_context() until shutdown() stops the context, joins
 * the threads and destroys it. executor() dereferences the context, so neither it nor block_on()
 * may be called after shutdown().
 */
#include "runtime/runtime.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "runtime/lanes.h"
#include "runtime/run_context.h"

namespace zelto::runtime {

std::optional<std::size_t> parse_worker_count(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::size_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Twenty nines pass the digit check but overflow a 64-bit size_t, which sets ec; "0" is
    // refused as well, while "007" gives 7.
    if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

std::size_t usable_processors() {
    if (const std::size_t count = affinity_cpus().size(); count > 0) return count;
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

std::vector<int> affinity_cpus() {
    // The set grows until it holds the kernel's mask, so machines beyond CPU_SETSIZE are
    // seen too.
    for (std::size_t count = CPU_SETSIZE; count <= 64 * 1024; count *= 2) {
        cpu_set_t* set = CPU_ALLOC(count);
        if (set == nullptr) return {};
        const std::size_t size = CPU_ALLOC_SIZE(count);
        CPU_ZERO_S(size, set);
        const int got = ::sched_getaffinity(0, size, set);
        // errno is saved at once, since the calls that follow may change it.
        const int error = errno;
        std::vector<int> cpus;
        for (std::size_t cpu = 0; got == 0 && cpu < count; ++cpu) {
            if (CPU_ISSET_S(cpu, size, set)) cpus.push_back(static_cast<int>(cpu));
        }
        CPU_FREE(set);
        // EINVAL means the kernel's mask is larger than this set, so the size doubles (1024, 2048,
        // up to 65536); any other failure returns the still empty list.
        if (got == 0 || error != EINVAL) return cpus;
    }
    return {};
}

bool keep_thread_to_cpu(int cpu) {
    if (cpu < 0) return false;
    // CPUs count from zero, so CPU 3 needs a set of four bits.
    const std::size_t count = static_cast<std::size_t>(cpu) + 1;
    cpu_set_t* set = CPU_ALLOC(count);
    if (set == nullptr) return false;
    const std::size_t size = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(size, set);
    CPU_SET_S(static_cast<std::size_t>(cpu), size, set);
    const bool kept = ::sched_setaffinity(0, size, set) == 0;
    CPU_FREE(set);
    return kept;
}

std::size_t worker_count_from_env() {
    if (const char* text = std::getenv(std::string(kWorkerCountVariable).c_str())) {
        if (auto count = parse_worker_count(text)) return *count;
    }
    return usable_processors();
}

Result<std::unique_ptr<Runtime>> Runtime::build(std::size_t workers) {
    try {
        // The constructor is private, which rules out std::make_unique; a count of 0 becomes one
        // worker.
        return std::unique_ptr<Runtime>(new Runtime(workers == 0 ? 1 : workers));
    } catch (const std::exception& e) {
        return make_error(e.what());
    }
}

Runtime::Runtime(std::size_t workers)
    : context_(std::make_unique<asio::io_context>(static_cast<int>(workers))) {
    // The guard must exist before the threads start: without it run() returns as soon as nothing
    // is queued, and the worker ends.
    work_guard_.emplace(context_->get_executor());
    asio::make_service<Lanes>(*context_, workers);
    try {
        for (std::size_t i = 0; i < workers; ++i) {
            threads_.emplace_back([ctx = context_.get()] {
                ::pthread_setname_np(::pthread_self(), "zelto-worker");
                run_context(*ctx);
            });
        }
    } catch (...) {
        // No destructor runs for an object whose constructor threw, and destroying a joinable
        // std::thread terminates the process, so the threads already started are joined here.
        shutdown();
        throw;
    }
}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::executor() { return context_->get_executor(); }

void Runtime::block_on(asio::awaitable<void> work) {
    std::promise<void> promise;
    auto result = promise.get_future();
    asio::co_spawn(asio::make_strand(executor()), std::move(work),
                   [&promise](std::exception_ptr error) {
                       if (error) promise.set_exception(error);
                       else promise.set_value();
                   });
    // The wait keeps the promise alive for the handler that refers to it. Called on the runtime's
    // only worker, it would never end, as no thread is left to run the work.
    result.get();
}

void Runtime::shutdown() {
    // The context is null after the first call, so the destructor may follow an explicit
    // shutdown().
    if (!context_) return;
    asio::use_service<Lanes>(*context_).stop();
    work_guard_.reset();
    context_->stop();
    // The workers use the context through a plain pointer, so they are joined before it is
    // destroyed. A worker must not call this, since a thread cannot join itself.
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    // Destroying the context shuts its services down (the blocking pool joins its threads
    // there) and then destroys every handler still queued, which drops suspended tasks.
    context_.reset();
}

}  // namespace zelto::runtime
