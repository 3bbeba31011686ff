// The threads that run the server's asio io_context: one per core, never one per connection.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace vantorix::server {

class IoPool {
  public:
    explicit IoPool(unsigned threads = std::thread::hardware_concurrency());
    ~IoPool();
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    asio::io_context& context() { return *io_; }

  private:
    // Shared with every thread: the last handler may drop the pool's owner on a pool thread,
    // which cannot join itself, so that thread is detached and keeps the context alive.
    std::shared_ptr<asio::io_context> io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

} // namespace vantorix::server
