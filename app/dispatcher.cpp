/*
 * Looks up a command by name, turns its JSON text into an arguments object and runs the registered
 * body, giving back reply text or an error that names the command. dispatch checks the name on the
 * calling thread, then posts a task to the blocking pool that calls run and hands its result to
 * the reply callback. Image requests use the same pool but bypass the command table. Nothing here
 * locks the table, so registration has to be finished before commands start running.
 */
#include "app/dispatcher.h"

#include <unordered_set>

#include "app/task_pool.h"

namespace pelquora::app {

namespace {

// The page's arguments reach the commands as values, not as a text read straight into records:
// an array with more values than its record or fixed array takes reads as "invalid length N,
// expected fewer elements in array" (repeated keys are still refused).
void read_arrays_as_values(json::Value& v) {
  // The mark is set at every depth: for {"a":[[1,2],3]} both the outer and the inner array get it.
  if (v.is_array()) {
    v.set_too_long(json::TooLong::kFewerElements);
    for (json::Value& item : v.as_array()) read_arrays_as_values(item);
  } else if (v.is_object()) {
    for (json::Member& m : v.as_object()) read_arrays_as_values(m.value);
  }
}

}  // namespace

std::string CommandArgs::error(std::string_view key, std::string_view reason) const {
  std::string out = "invalid args `";
  out.append(key);
  out.append("` for command `");
  out.append(command_);
  out.append("`: ");
  out.append(reason);
  return out;
}

std::string CommandArgs::missing(std::string_view key) const {
  std::string out = "command ";
  out.append(command_);
  out.append(" missing required key ");
  out.append(key);
  return out;
}

void Dispatcher::add(std::string name, CommandBody body, NeedsState needs_state) {
  // Registering a name again replaces the earlier body and its state requirement.
  table_.insert_or_assign(std::move(name), Entry{std::move(body), needs_state});
}

CommandResult Dispatcher::run(std::string_view name, std::string_view args_json) {
  auto it = table_.find(name);
  if (it == table_.end()) return std::unexpected("unknown command " + std::string(name));
  const Entry& entry = it->second;

  std::shared_ptr<AppState> state;
  if (entry.needs_state == NeedsState::kYes) {
    // An unset provider counts as no state, since calling an empty std::function would throw.
    state = state_ ? state_() : nullptr;
    if (!state) {
      return std::unexpected("the application state is not ready for command `" +
                             std::string(name) + "`");
    }
  }

  // Empty or all-blank text leaves this empty object in place, so a command without arguments
  // still runs and one with a required key reports that key as missing.
  json::Value args = json::Value::object();
  std::string_view trimmed = args_json;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\n' ||
                              trimmed.front() == '\t' || trimmed.front() == '\r'))
    trimmed.remove_prefix(1);
  if (!trimmed.empty()) {
    auto parsed = json::parse(trimmed);
    if (!parsed) {
      return std::unexpected("invalid args for command `" + std::string(name) +
                             "`: " + parsed.error().to_string());
    }
    args = std::move(*parsed);
    read_arrays_as_values(args);
    if (!args.is_object()) {
      return std::unexpected("invalid args for command `" + std::string(name) +
                             "`: expected a JSON object of arguments");
    }
    // A key given twice is refused rather than silently taking one of the values.
    const json::Object& members = args.as_object();
    // The views point into args, which must stay unchanged while the set is in use. Only top-level
    // keys are compared: for members a, b, a the third insert fails and the call is refused.
    std::unordered_set<std::string_view> seen;
    seen.reserve(members.size());
    for (const json::Member& member : members) {
      if (!seen.insert(member.key).second) {
        return std::unexpected("invalid args `" + member.key + "` for command `" +
                               std::string(name) + "`: duplicate field `" + member.key + "`");
      }
    }
  }
  CommandArgs typed(it->first, args);
  static const Services kNoServices;
  // A command registered without state still gets the services when the provider has a state,
  // though its ctx.state stays null. This owner keeps them alive while the body runs, because ctx
  // holds them by reference, and it has to copy state before the move into ctx empties it.
  std::shared_ptr<AppState> services_owner = state ? state : (state_ ? state_() : nullptr);
  const Services& services = services_owner ? services_owner->services : kNoServices;
  CommandContext ctx{it->first, std::move(state), events_, services};
  // An exception from the body becomes an ordinary error result, so the task posted by dispatch
  // still has something to pass to the reply.
  try {
    return entry.body(ctx, typed);
  } catch (const std::exception& e) {
    return std::unexpected("command `" + std::string(name) + "` failed: " + e.what());
  } catch (...) {
    return std::unexpected("command `" + std::string(name) + "` ended abnormally");
  }
}

bool Dispatcher::dispatch(std::string_view name, std::string args_json, CommandReply reply) {
  auto it = table_.find(name);
  if (it == table_.end()) return false;
  // The task may run after the caller's view of the name is gone, so it owns a copy. It also
  // captures this, so the dispatcher must outlive the tasks it has posted.
  std::string command(it->first);
  // Shared so that the callback is still at hand here when post refuses the task that carries it.
  auto shared_reply = std::make_shared<CommandReply>(std::move(reply));
  bool posted =
      TaskPool::blocking().post([this, command, args = std::move(args_json),
                                 shared_reply]() mutable { (*shared_reply)(run(command, args)); });
  // On refusal the reply runs on the calling thread, before dispatch returns; the result is still
  // true because the name was known.
  if (!posted) (*shared_reply)(std::unexpected("could not start command `" + command + "`"));
  return true;
}

void Dispatcher::serve_image_protocol(ImageRequest request, ImageResponder responder) {
  // Fetched on the calling thread; the task's copy keeps the state alive until the request runs. A
  // null state is answered inside the task, with 503.
  std::shared_ptr<AppState> state = state_ ? state_() : nullptr;
  auto shared_responder = std::make_shared<ImageResponder>(std::move(responder));
  bool posted =
      TaskPool::blocking().post([state, request = std::move(request), shared_responder]() mutable {
        if (!state) {
          (*shared_responder)(ImageResponse::text(503, "application state not ready"));
        } else if (std::shared_ptr<ImageProtocol> images = state->services.images; !images) {
          (*shared_responder)(ImageResponse::text(404, "image protocol not available"));
        } else {
          images->serve(std::move(state), std::move(request), *shared_responder);
        }
      });
  if (!posted) (*shared_responder)(ImageResponse::text(500, "could not start image request"));
}

}  // namespace pelquora::app
