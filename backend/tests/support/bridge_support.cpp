/*
 * Implements the recording platform double and the command harness. RecordingHandle logs each open
 * and dialog request, and answers dialogs from a queue the test fills. CommandHarness opens the
 * database in a temporary or given directory, wraps it in AppState, and builds a CommandContext
 * over that state and the handle. dispatch sends requests through the real bridge and blocks on a
 * promise until the reply callback fires. call, call_ok and count build on it to report missing
 * commands, parse replies, and record test failures.
 */
#include "support/bridge_support.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace praxalo::testing {

Status RecordingHandle::open(const std::string& target) {
  opened.push_back(target);
  // The target is recorded even when the open is made to fail.
  if (open_error) return fail(*open_error);
  return {};
}

Result<std::optional<DialogLocation>> RecordingHandle::choose_save_path(const std::string& suggested_name,
                                                                        const std::vector<FileFilter>& filters) {
  dialog_names.push_back(suggested_name);
  dialog_filters.push_back(filters);
  // An empty queue answers with no location, the same reply a cancelled dialog gives.
  if (answers.empty()) return std::optional<DialogLocation>{};
  auto a = answers.front();
  answers.pop_front();
  return a;
}

Result<std::optional<DialogLocation>> RecordingHandle::choose_open_path(const std::vector<FileFilter>& filters) {
  // Open dialogs are logged with an empty suggested name and draw from the same answer queue.
  return choose_save_path("", filters);
}

CommandHarness::CommandHarness() : CommandHarness(std::filesystem::path()) {}

CommandHarness::CommandHarness(const std::filesystem::path& data_dir)
    : data_dir_(data_dir.empty() ? temp_.path() : data_dir) {
  auto db = db::open_database(data_dir_.string());
  if (!db) throw std::runtime_error(db.error());
  state_ = std::make_unique<AppState>(std::move(*db));
  handle_ = std::make_unique<RecordingHandle>(data_dir_);
  // ctx_ is declared last, so it is destroyed before the state and handle it was built from.
  ctx_ = std::make_unique<bridge::CommandContext>(bridge::CommandContext{*state_, *handle_});
}

std::optional<Result<std::string>> CommandHarness::dispatch(const std::string& name, bridge::ArgsPayload args) {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  bridge::Request request{name, std::move(args),
                          [promise](Result<std::string> r) { promise->set_value(std::move(r)); }};
  // When dispatch_command returns false, the callback is never called, so returning here avoids
  // waiting forever on the future.
  if (!bridge::dispatch_command(*ctx_, std::move(request))) return std::nullopt;
  return future.get();
}

Result<std::string> CommandHarness::call(const std::string& name, const json::Value& args) {
  auto reply = dispatch(name, args);
  if (!reply) return fail("command not found: " + name);
  return std::move(*reply);
}

json::Value CommandHarness::call_ok(const std::string& name, const json::Value& args) {
  auto reply = call(name, args);
  if (!reply) {
    ADD_FAILURE() << name << " failed: " << reply.error();
    // A null value lets the test continue after the failure has been recorded.
    return json::Value();
  }
  return json::Value::parse(*reply);
}

int64_t CommandHarness::count(const std::string& sql) {
  auto value = state_->with_db([&](db::Database& db) { return db::query_int64(db, sql); });
  if (!value) {
    ADD_FAILURE() << sql << ": " << value.error();
    // -1 marks a failed query, which is already recorded as a test failure.
    return -1;
  }
  return *value;
}

db::Database& CommandHarness::db() {
  // Tests reach the connection between commands; the guard releases the lock on return.
  auto g = state_->lock();
  if (!g) throw std::runtime_error(g.error());
  return g->db();
}

// For example, "ok:{\"n\":1}" for a success, or "err:" followed by the error text for a failure.
std::string reply_text(const Result<std::string>& reply) { return reply ? "ok:" + *reply : "err:" + reply.error(); }

}  // namespace praxalo::testing
