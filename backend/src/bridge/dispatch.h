// The command bridge: one request (name, arguments, reply channel) in, exactly one
// reply out. The table of the 21 commands lives in app/command_table.cpp.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "bridge/app_state.h"
#include "bridge/args.h"
#include "util/result.h"

namespace praxalo::bridge {

// A reply: the result as JSON text, or the error text that rejects the page's call.
using ReplyFn = std::function<void(Result<std::string>)>;

struct Request {
  std::string name;
  ArgsPayload args;
  ReplyFn reply;  // answered exactly once
};

struct CommandContext {
  AppState& state;
  AppHandle& handle;
};

// False, without reading the arguments or replying, for a name outside the table.
// Synchronous commands have replied when it returns; the two asynchronous ones have
// been handed to a task on the handle's runtime.
bool dispatch_command(CommandContext& ctx, Request request);

// The names of the table, in its order.
std::span<const std::string_view> command_names();

// "Command {name} not found"
std::string not_found_text(const std::string& name);
// "Command {name} not allowed by ACL"
std::string not_allowed_text(const std::string& name);

}  // namespace praxalo::bridge
