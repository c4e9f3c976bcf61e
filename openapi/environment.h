#pragma once
// Where the client's settings come from. The process environment is read as it is; a `.env` file in
// the working directory (never one of its ancestors) is parsed once into an in-process map that fills
// in names the environment does not hold with valid Unicode. Nothing here writes to the process
// environment, so worker threads never race a `setenv`.
//
// Callers that must not take settings from the environment at all (a production build of the program)
// hand the client a `MapEnvironment` of their own instead.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::openapi {

class Environment {
 public:
  virtual ~Environment() = default;
  // The raw value of a variable, or none. The bytes may not be valid UTF-8.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// Fixed values, for tests and for callers that want no outside settings.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string, std::less<>> values) : values_(std::move(values)) {}
  std::optional<std::string> get(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// The process environment over the working directory's `.env` (read once, on first use).
std::shared_ptr<const Environment> process_environment();

// The `.env` syntax: one NAME=VALUE per line; blank lines and lines starting with "#" are skipped; an
// optional "export " prefix; a value in matching single or double quotes loses them. The first
// malformed line (no "=", or an empty name) ends the file; what came before stays.
std::map<std::string, std::string, std::less<>> parse_env_file(std::string_view text);

// An environment over `base` whose missing (or not valid Unicode) names are filled from `file`.
std::shared_ptr<const Environment> layered_environment(std::shared_ptr<const Environment> base,
                                                       std::map<std::string, std::string, std::less<>> file);

// The value of "LONGBRIDGE_" + key, else "DARIVUDI_" + key; a value that is not valid UTF-8 counts as
// unset. An empty value counts as set.
std::optional<std::string> read_prefixed_env_var(const Environment& env, std::string_view key);

// A value of `name` that is valid UTF-8, else none.
std::optional<std::string> read_env_text(const Environment& env, std::string_view name);

}  // namespace kestrova::openapi
