#pragma once
// How an area of the host declares its page commands: one table of {name, where it runs, argument
// reader, handler} per area, which the dispatcher merges. The app declares its own commands, the
// managed gateway and the broker components declare theirs next to their code; none of them needs
// the app to do so. The dispatcher answers every call exactly once.
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/command_args.h"
#include "platform/invocation.h"

namespace kestrova::app {

// Inline on the UI thread, or as a task of the shared runtime (a body that blocks says so).
enum class Runs { Ui, Task, TaskBlocking };

// A command's answer: its result as JSON text (so that the writers' key order and number forms
// reach the page) or its error text. None when the handler answers later through the responder.
using CommandResult = std::expected<std::string, std::string>;
using Answer = std::optional<CommandResult>;
using Responder = std::shared_ptr<platform::Responder>;
inline constexpr std::nullopt_t kAnswersLater = std::nullopt;
inline const std::string kNullResult = "null";

inline CommandResult null_or_error(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return kNullResult;
}
inline CommandResult json_or_error(std::expected<std::string, std::string> text) {
  if (!text) return std::unexpected(std::move(text.error()));
  return std::move(*text);
}

// ---- argument readers: each reads one key of the page's argument object ----
namespace arg {

inline auto text(std::string_view key) {
  return [key](const CommandArgs& args) { return args.text(key); };
}
inline auto optional_text(std::string_view key) {
  return [key](const CommandArgs& args) { return args.optional_text(key); };
}
inline auto u16(std::string_view key) {
  return [key](const CommandArgs& args) { return args.u16(key); };
}
inline auto i32(std::string_view key) {
  return [key](const CommandArgs& args) { return args.i32(key); };
}
inline auto text_list(std::string_view key) {
  return [key](const CommandArgs& args) { return args.text_list(key); };
}
inline auto channel(std::string_view key) {
  return [key](const CommandArgs& args) { return args.channel(key); };
}
// A record read by `read` (a function of const Json& returning Read<T>); absent or null is none
// for `optional_record`.
template <typename Read>
auto record(std::string_view key, Read read) {
  return [key, read](const CommandArgs& args) { return args.record(key, read); };
}
template <typename Read>
auto optional_record(std::string_view key, Read read) {
  return [key, read](const CommandArgs& args) { return args.optional_record(key, read); };
}
}  // namespace arg

namespace detail {
template <typename Reader>
using ReadValue = typename std::invoke_result_t<const Reader&, const CommandArgs&>::value_type;

template <typename First, typename... Rest>
auto read_in_order(const CommandArgs& args, const First& first, const Rest&... rest)
    -> Read<std::tuple<ReadValue<First>, ReadValue<Rest>...>> {
  auto head = first(args);
  if (!head) return std::unexpected(std::move(head.error()));
  if constexpr (sizeof...(Rest) == 0) {
    return std::tuple<ReadValue<First>>(std::move(*head));
  } else {
    auto tail = read_in_order(args, rest...);
    if (!tail) return std::unexpected(std::move(tail.error()));
    return std::tuple_cat(std::tuple<ReadValue<First>>(std::move(*head)), std::move(*tail));
  }
}
}  // namespace detail

// The arguments of a command, read in the order given; the first that fails is the answer.
template <typename... Readers>
auto args(Readers... readers) {
  return [readers...](const CommandArgs& call) -> Read<std::tuple<detail::ReadValue<Readers>...>> {
    if constexpr (sizeof...(Readers) == 0) {
      return std::tuple<>();
    } else {
      return detail::read_in_order(call, readers...);
    }
  };
}

// One command of an area whose handlers act on `Context`: the handler is called as
// handler(context, responder, argument values…) and gives its Answer.
template <typename Context>
struct Command {
  template <typename Reader, typename Handler>
  Command(std::string_view name, Runs runs, Reader reader, Handler handler)
      : name(name),
        runs(runs),
        run([reader, handler](Context& context, const CommandArgs& call, const Responder& responder) -> Answer {
          auto values = reader(call);
          if (!values) return CommandResult(std::unexpected(std::move(values.error())));
          return std::apply([&](auto&&... value) -> Answer { return handler(context, responder, std::move(value)...); },
                            std::move(*values));
        }) {}

  std::string_view name;
  Runs runs;
  // Reads the arguments and runs the handler.
  std::function<Answer(Context&, const CommandArgs&, const Responder&)> run;
};

template <typename Context>
using CommandTable = std::vector<Command<Context>>;

// ---- answering from another thread ----

// True once nobody waits for the answer any more: the page that made the call is gone. Reads of the
// broker take it as their Abandoned (broker_services.h).
inline std::function<bool()> when_caller_gone(Responder responder) {
  return [responder = std::move(responder)] { return responder != nullptr && responder->caller_gone(); };
}

using BlockingRunner = std::function<void(std::function<void()>)>;

// Runs `body` (giving a CommandResult) on the blocking pool and answers from there; a body that
// throws answers its cause.
template <typename Body>
void answer_blocking(const BlockingRunner& run_blocking, Responder responder, Body body) {
  run_blocking([responder = std::move(responder), body = std::move(body)]() mutable {
    CommandResult result;
    try {
      result = body();
    } catch (const std::exception& error) {
      result = std::unexpected(std::string(error.what()));
    } catch (...) {
      result = std::unexpected(std::string("the command stopped on an unknown error"));
    }
    if (result) {
      responder->resolve_json(std::move(*result));
    } else {
      responder->reject(std::move(result.error()));
    }
  });
}

// Runs `work` (giving expected<T, text>) on the blocking pool and answers the responder with the
// JSON that `write` makes of its result, or with its error text. A worker that ends abnormally
// answers `failure_prefix` followed by the cause ("IBKR execution worker failed: …").
template <typename Work, typename Write>
void answer_from_blocking_pool(const BlockingRunner& run_blocking, Responder responder, std::string failure_prefix,
                               Work work, Write write) {
  run_blocking([responder = std::move(responder), failure_prefix = std::move(failure_prefix), work = std::move(work),
                write = std::move(write)]() mutable {
    std::string failure;
    try {
      auto result = work();
      if (!result) {
        responder->reject(std::move(result.error()));
        return;
      }
      responder->resolve_json(write(*result));
      return;
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (...) {
      failure = "the worker stopped on an unknown error";
    }
    responder->reject(failure_prefix + failure);
  });
}

}  // namespace kestrova::app
