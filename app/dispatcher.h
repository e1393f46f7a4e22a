// The IPC command dispatcher: the table of named commands, the reading of their JSON arguments
// with errors that name the command and the key, and the image-protocol entry.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/events.h"
#include "app/image_protocol.h"
#include "trevanoke/base/json.h"

namespace pelquora::app {

// A command's reply: JSON text on success, the failure text otherwise.
using CommandResult = std::expected<std::string, std::string>;
using CommandReply = std::function<void(CommandResult)>;

// What a command body is given besides its arguments.
struct CommandContext {
  std::string_view command;
  std::shared_ptr<AppState> state;  // null only for commands registered without state
  std::shared_ptr<EventSink> events;
  // The state's services; empty when the command runs without state.
  const Services& services;
};

// The arguments object of one call, with typed getters whose errors read
// "invalid args `KEY` for command `NAME`: REASON", or "command NAME missing required key KEY"
// for a required key that is absent.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const json::Value& object)
      : command_(command), object_(object) {}

  const json::Value* find(std::string_view key) const { return object_.find(key); }

  // A required argument: missing (or null for a reader that refuses null) is an error.
  template <class F>
  auto required(std::string_view key, F&& read) const
      -> std::expected<typename decltype(read(std::declval<const json::Value&>()))::value_type,
                       std::string> {
    const json::Value* v = find(key);
    if (!v) return std::unexpected(missing(key));
    auto r = read(*v);
    if (!r) return std::unexpected(error(key, r.error().message_only()));
    return std::move(*r);
  }

  // An optional argument: missing or null gives nullopt.
  template <class F>
  auto optional(std::string_view key, F&& read) const -> std::expected<
      std::optional<typename decltype(read(std::declval<const json::Value&>()))::value_type>,
      std::string> {
    using T = typename decltype(read(std::declval<const json::Value&>()))::value_type;
    const json::Value* v = find(key);
    if (!v || v->is_null()) return std::optional<T>();
    auto r = read(*v);
    if (!r) return std::unexpected(error(key, r.error().message_only()));
    return std::optional<T>(std::move(*r));
  }

  std::string error(std::string_view key, std::string_view reason) const;
  // "command NAME missing required key KEY"
  std::string missing(std::string_view key) const;

 private:
  std::string_view command_;
  const json::Value& object_;
};

// Common argument readers: text, list of text, whole number (i32), u8, u32, boolean.
JsonRead<std::string> arg_string(const json::Value& v);
JsonRead<std::vector<std::string>> arg_string_list(const json::Value& v);
JsonRead<int32_t> arg_i32(const json::Value& v);
JsonRead<uint8_t> arg_u8(const json::Value& v);
JsonRead<uint32_t> arg_u32(const json::Value& v);
JsonRead<bool> arg_bool(const json::Value& v);

using CommandBody = std::function<CommandResult(CommandContext& ctx, const CommandArgs& args)>;

enum class NeedsState { kYes, kNo };

class Dispatcher {
 public:
  using StateProvider = std::function<std::shared_ptr<AppState>()>;

  Dispatcher(StateProvider state, std::shared_ptr<EventSink> events)
      : state_(std::move(state)), events_(std::move(events)) {}

  // Each subsystem registers its commands with one call of its own that calls add().
  void add(std::string name, CommandBody body, NeedsState needs_state = NeedsState::kYes);
  bool has(std::string_view name) const { return table_.contains(name); }
  std::size_t size() const { return table_.size(); }

  // Known name: starts the command on the blocking pool and returns true at once; the reply
  // comes through `reply`. Unknown name (compared exactly): false, and `reply` is not called.
  bool dispatch(std::string_view name, std::string args_json, CommandReply reply);

  // Runs a command on the calling thread (tests and the pool task).
  CommandResult run(std::string_view name, std::string_view args_json);

  // Hands an image request to the photo library's handler on the blocking pool.
  void serve_image_protocol(ImageRequest request, ImageResponder responder);

  const std::shared_ptr<EventSink>& events() const { return events_; }

 private:
  struct Entry {
    CommandBody body;
    NeedsState needs_state;
  };
  StateProvider state_;
  std::shared_ptr<EventSink> events_;
  std::map<std::string, Entry, std::less<>> table_;
};

// JSON text of null, the reply of commands that give nothing.
inline std::string json_null() { return "null"; }

}  // namespace pelquora::app
