// blocking(fn): runs blocking work (libcurl, gRPC calls, commands, file walks) on the
// runtime's blocking pool and resumes the awaiting task with its result. The work gets a
// std::stop_token: it is requested when the awaiting task is cancelled or the runtime shuts
// down, and the work must then return promptly (libcurl progress callback, gRPC TryCancel,
// killing a child). A cancelled caller receives operation_aborted once the work returned.
// The work may keep references to the caller's locals: the caller stays suspended until
// the work has returned.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/runtime.h"

namespace zelto::runtime {

namespace detail {

/// One job of the blocking pool.
class BlockingJob {
public:
    virtual ~BlockingJob() = default;
    /// Runs the work and posts its completion to the caller's executor.
    virtual void run() = 0;
    /// Requested on caller cancellation and at shutdown.
    std::shared_ptr<std::stop_source> stop = std::make_shared<std::stop_source>();
};

/// The blocking pool, one per execution context: threads are started on demand and
/// joined when the context shuts down, after every job has been asked to stop.
class BlockingService : public asio::execution_context::service {
public:
    using key_type = BlockingService;
    static inline asio::execution_context::id id;

    explicit BlockingService(asio::execution_context& context);
    ~BlockingService() override;

    /// Queues a job.
    void submit(std::unique_ptr<BlockingJob> job);

private:
    void shutdown() override;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

template <class R>
using BlockingValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

template <class F, class Handler>
class BlockingJobImpl final : public BlockingJob {
public:
    using R = std::invoke_result_t<F&, std::stop_token>;
    using Value = BlockingValue<R>;

    BlockingJobImpl(F fn, Handler handler) : fn_(std::move(fn)), handler_(std::move(handler)) {
        auto slot = asio::get_associated_cancellation_slot(handler_);
        if (slot.is_connected()) {
            slot.assign([stop = stop, flag = cancelled_](asio::cancellation_type) {
                flag->store(true);
                stop->request_stop();
            });
        }
    }

    void run() override {
        std::exception_ptr error;
        std::optional<Value> value;
        try {
            if constexpr (std::is_void_v<R>) {
                fn_(stop->get_token());
                value.emplace();
            } else {
                value.emplace(fn_(stop->get_token()));
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (!error && cancelled_->load()) {
            error = std::make_exception_ptr(
                boost::system::system_error(asio::error::operation_aborted));
        }
        auto executor = asio::get_associated_executor(handler_);
        asio::post(executor, Completion{std::move(handler_), error, std::move(value)});
    }

private:
    struct Completion {
        Handler handler;
        std::exception_ptr error;
        std::optional<Value> value;
        void operator()() {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.clear();
            if (error) std::move(handler)(error, std::optional<Value>());
            else std::move(handler)(nullptr, std::move(value));
        }
    };

    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
    F fn_;
    Handler handler_;
};

struct BlockingInitiation {
    BlockingService* service;
    template <class Handler, class F>
    void operator()(Handler handler, F fn) const {
        service->submit(std::make_unique<BlockingJobImpl<F, Handler>>(std::move(fn), std::move(handler)));
    }
};

}  // namespace detail

/// Runs `fn(std::stop_token)` on the blocking pool and gives its result (std::monostate
/// for work that returns nothing). An exception of the work is rethrown in the caller.
template <class F>
auto blocking(F fn)
    -> asio::awaitable<detail::BlockingValue<std::invoke_result_t<F&, std::stop_token>>> {
    using Value = detail::BlockingValue<std::invoke_result_t<F&, std::stop_token>>;
    auto executor = co_await asio::this_coro::executor;
    auto& service = asio::use_service<detail::BlockingService>(
        asio::query(executor, asio::execution::context));
    detail::BlockingInitiation initiation{&service};
    // The value travels as an optional so that results need not be default-constructible.
    std::optional<Value> value = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                               void(std::exception_ptr, std::optional<Value>)>(
        initiation, asio::use_awaitable, std::move(fn));
    co_return std::move(*value);
}

}  // namespace zelto::runtime
