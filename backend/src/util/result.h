// Errors are values: a Result holds either the value or the error text that
// reaches the page unchanged. Nothing throws across the command bridge.
#pragma once

#include <string>
#include <utility>
#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
namespace praxalo {
template <class T, class E>
using Expected = std::expected<T, E>;
template <class E>
using Unexpected = std::unexpected<E>;
}  // namespace praxalo
#else
#include "util/expected_fallback.h"
#endif

namespace praxalo {

template <class T>
using Result = Expected<T, std::string>;

using Status = Expected<void, std::string>;

inline Unexpected<std::string> fail(std::string text) { return Unexpected<std::string>(std::move(text)); }

}  // namespace praxalo

// Propagates the error of a Result-valued expression, or yields its value.
#define PRX_TRY(expr)                                             \
  ({                                                              \
    auto prx_try_result_ = (expr);                                \
    if (!prx_try_result_) {                                       \
      return ::praxalo::fail(std::move(prx_try_result_.error())); \
    }                                                             \
    std::move(*prx_try_result_);                                  \
  })

// Propagates the error of a Status-valued expression.
#define PRX_CHECK(expr)                                             \
  do {                                                              \
    auto prx_check_result_ = (expr);                                \
    if (!prx_check_result_) {                                       \
      return ::praxalo::fail(std::move(prx_check_result_.error())); \
    }                                                               \
  } while (0)
