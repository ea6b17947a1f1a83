#pragma once
// Runs one coroutine to completion on a private io_context; exceptions reach the test.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace tamsvelo::testing {

template <class T>
T run_awaitable(boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*out);
}

}  // namespace tamsvelo::testing
