// The shared state of the process: the one SQLite connection behind one lock.
// The lock carries a poisoned mark, set when a body ends by an exception while it
// holds the lock; from then on every attempt to lock fails.
#pragma once

#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>

#include "db/sqlite.h"
#include "util/result.h"

namespace praxalo {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

class AppState {
 public:
  explicit AppState(db::Database db) : db_(std::move(db)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Holds the lock; poisons it when destroyed during stack unwinding.
  class Guard {
   public:
    explicit Guard(AppState& s) : state_(&s), lock_(s.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& o) noexcept
        : state_(std::exchange(o.state_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    Guard(const Guard&) = delete;
    ~Guard() {
      if (state_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) state_->poisoned_ = true;
    }
    db::Database& db() { return state_->db_; }
    // Releases the lock early.
    void unlock() {
      if (lock_.owns_lock()) lock_.unlock();
    }

   private:
    AppState* state_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Takes the lock, waiting for another holder; a poisoned lock is released at once
  // and gives the poisoned-lock text.
  Result<Guard> lock() {
    Guard g(*this);
    if (poisoned_) return fail(kPoisonedLock);
    return g;
  }

  // Runs body(connection) under the lock. An exception escaping the body poisons the
  // lock; it is reported as an error text instead of crossing the bridge.
  template <class F>
  auto with_db(F&& body) -> decltype(body(std::declval<db::Database&>())) {
    using R = decltype(body(std::declval<db::Database&>()));
    auto guard = lock();
    if (!guard) return R(fail(guard.error()));
    try {
      return body(guard->db());
    } catch (const std::exception& e) {
      poisoned_ = true;
      return R(fail(std::string("internal error: ") + e.what()));
    } catch (...) {
      poisoned_ = true;
      return R(fail("internal error"));
    }
  }

  bool poisoned() {
    std::lock_guard<std::mutex> g(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // read and written under mutex_
  db::Database db_;
};

}  // namespace praxalo
