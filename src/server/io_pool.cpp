/*
 * Runs one io_context on several threads; the work guard keeps run() from returning while idle,
 * until the destructor stops the context.
 */
#include "server/io_pool.hpp"

#include <algorithm>

namespace vantorix::server {

IoPool::IoPool(unsigned threads)
    : io_(std::make_shared<asio::io_context>()), work_(asio::make_work_guard(*io_)) {
    // hardware_concurrency() may return 0, and without a thread no handler would run.
    threads = std::max(threads, 1u);
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([io = io_] { io->run(); });
}

IoPool::~IoPool() {
    work_.reset();
    io_->stop();
    for (auto& thread : threads_) {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
}

} // namespace vantorix::server
