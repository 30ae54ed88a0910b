// Errors are values: a Result holds either the value or the error text that
// reaches the page unchanged. Nothing throws across the command bridge.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace praxalo {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace praxalo

// Propagates the error of a Result-valued expression, or yields its value.
#define PRX_TRY(expr)                                   \
  ({                                                    \
    auto prx_try_result_ = (expr);                      \
    if (!prx_try_result_) {                             \
      return ::praxalo::fail(std::move(prx_try_result_.error())); \
    }                                                   \
    std::move(*prx_try_result_);                        \
  })

// Propagates the error of a Status-valued expression.
#define PRX_CHECK(expr)                                 \
  do {                                                  \
    auto prx_check_result_ = (expr);                    \
    if (!prx_check_result_) {                           \
      return ::praxalo::fail(std::move(prx_check_result_.error())); \
    }                                                   \
  } while (0)
