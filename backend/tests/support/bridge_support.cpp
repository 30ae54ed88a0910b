#include "support/bridge_support.h"

#include <future>
#include <stdexcept>

namespace praxalo::testing {

Status RecordingHandle::open(const std::string& target) {
  opened.push_back(target);
  if (open_error) return fail(*open_error);
  return {};
}

Result<std::optional<DialogLocation>> RecordingHandle::choose_save_path(const std::string& suggested_name,
                                                                        const std::vector<FileFilter>& filters) {
  dialog_names.push_back(suggested_name);
  dialog_filters.push_back(filters);
  if (answers.empty()) return std::optional<DialogLocation>{};
  auto a = answers.front();
  answers.pop_front();
  return a;
}

Result<std::optional<DialogLocation>> RecordingHandle::choose_open_path(const std::vector<FileFilter>& filters) {
  return choose_save_path("", filters);
}

BridgeFixture::BridgeFixture() { open(dir.path()); }

BridgeFixture::BridgeFixture(const std::filesystem::path& data_dir) { open(data_dir); }

void BridgeFixture::open(const std::filesystem::path& data_dir) {
  auto db = db::open_database(data_dir.string());
  if (!db) throw std::runtime_error(db.error());
  state = std::make_unique<AppState>(std::move(*db));
  handle = std::make_unique<RecordingHandle>(data_dir);
  ctx = std::make_unique<bridge::CommandContext>(bridge::CommandContext{*state, *handle});
}

std::optional<Result<std::string>> BridgeFixture::dispatch(const std::string& name, bridge::ArgsPayload args) {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  bridge::Request request{name, std::move(args),
                          [promise](Result<std::string> r) { promise->set_value(std::move(r)); }};
  if (!bridge::dispatch_command(*ctx, std::move(request))) return std::nullopt;
  return future.get();
}

namespace {
std::string tagged(const std::optional<Result<std::string>>& r) {
  if (!r) return "unhandled";
  return *r ? "ok:" + **r : "err:" + r->error();
}
}  // namespace

std::string BridgeFixture::call(const std::string& name, const json::Value& args) {
  return tagged(dispatch(name, args));
}

std::string BridgeFixture::call_text(const std::string& name, const std::string& args_json) {
  return call(name, json::Value::parse(args_json));
}

std::string BridgeFixture::call_bytes(const std::string& name, std::vector<uint8_t> bytes) {
  return tagged(dispatch(name, bridge::RawBytes(std::move(bytes))));
}

db::Database& BridgeFixture::db() {
  // Tests reach the connection between commands; the guard releases the lock on return.
  auto g = state->lock();
  if (!g) throw std::runtime_error(g.error());
  return g->db();
}

}  // namespace praxalo::testing
