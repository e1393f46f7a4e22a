// The IPC command dispatcher: the bodies of the commands of app/command_table.h, the reading of
// their JSON arguments with errors that name the command and the key, the writing of their
// replies, and the image-protocol entry.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/command_table.h"
#include "app/events.h"
#include "app/image_protocol.h"
#include "trevanoke/base/json.h"

namespace pelquora::app {

// The JSON text of a reply, shared: a large reply (get_session) goes to every caller and both
// transports without a copy.
using ReplyText = std::shared_ptr<const std::string>;
inline ReplyText reply_text(std::string json) {
  return std::make_shared<const std::string>(std::move(json));
}

// A command's reply: JSON text on success, the failure text otherwise.
using CommandResult = std::expected<ReplyText, std::string>;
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

// Reads the argument record of a command, field by field in declaration order: a
// std::optional field through CommandArgs::optional, every other one through required; a field
// whose descriptor has a read hook is read by it.
template <FieldRecord A>
std::expected<A, std::string> read_command_args(const CommandArgs& args) {
  A out;
  std::optional<std::string> failure;
  json::visit_descriptors(out, [&](const auto& d) {
    using T = typename std::remove_cvref_t<decltype(d)>::value_type;
    const std::string_view key = d.key;
    T& field = d.ref();
    if (failure) return;
    if constexpr (IsOptional<T>::value) {
      using V = typename T::value_type;
      // The hook reads the optional itself; it is asked only for a value that is not null.
      auto r = args.optional(key, [&d](const json::Value& v) -> JsonRead<V> {
        if (d.read_hook == nullptr) return read_as<V>(v);
        auto hooked = d.read_hook(v);
        if (!hooked) return std::unexpected(std::move(hooked).error());
        if (!*hooked) return read_as<V>(v);
        return std::move(**hooked);
      });
      if (!r) {
        failure = std::move(r).error();
      } else {
        field = std::move(*r);
      }
    } else {
      auto r = args.required(key, [&d](const json::Value& v) -> JsonRead<T> {
        if (d.read_hook != nullptr) return d.read_hook(v);
        return read_as<T>(v);
      });
      if (!r) {
        failure = std::move(r).error();
      } else {
        field = std::move(*r);
      }
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

using CommandBody = std::function<CommandResult(CommandContext& ctx, const CommandArgs& args)>;

// The body of a command of the table: it gets the argument record and answers the reply record,
// or (for a reply it keeps already written, like get_session's) its JSON text as a ReplyText.
template <class Spec>
using TypedReply = std::expected<typename Spec::Reply, std::string>;

// Runs a job's or a task's body; an exception that escapes it is the command's failure: `prefix`
// followed by what it said, as a failed task reads.
template <class T, class F>
std::expected<T, std::string> guarded_task(std::string_view prefix, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(prefix) + e.what());
  } catch (...) {
    return std::unexpected(std::string(prefix) + "the task ended abnormally");
  }
}

class Dispatcher {
 public:
  using StateProvider = std::function<std::shared_ptr<AppState>()>;

  Dispatcher(StateProvider state, std::shared_ptr<EventSink> events)
      : state_(std::move(state)), events_(std::move(events)) {}

  // Each subsystem registers its commands of the table with one call of its own that calls
  // add<Spec>(body) for each; `body(ctx, args)` answers TypedReply<Spec> or CommandResult.
  template <class Spec, class F>
  void add(F body) {
    add(
        std::string(Spec::kName),
        [body = std::move(body)](CommandContext& ctx, const CommandArgs& args) -> CommandResult {
          auto parsed = read_command_args<typename Spec::Args>(args);
          if (!parsed) return std::unexpected(std::move(parsed).error());
          auto reply = body(ctx, *parsed);
          if (!reply) return std::unexpected(std::move(reply).error());
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*reply)>, ReplyText>) {
            return std::move(*reply);
          } else {
            return reply_text(json_text(*reply));
          }
        },
        Spec::kNeedsState);
  }

  // A command by name alone, outside the table (tests).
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

}  // namespace pelquora::app
