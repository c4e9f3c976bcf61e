/*
 * Looks settings up in a fixed map, in the process variables, or in one environment layered over a
 * parsed file. process_environment builds the layered kind once and shares it, so later edits to
 * the file go unnoticed, while process variables are read anew on each lookup. The read functions
 * on top discard values that are not valid UTF-8, and the prefixed one tries its two names in
 * order.
 */
#include "openapi/environment.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/utf8.h"

namespace kestrova::openapi {
namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    // The name is copied because getenv needs a terminated string, which a string_view does not
    // promise.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }
};

class LayeredEnvironment final : public Environment {
 public:
  LayeredEnvironment(std::shared_ptr<const Environment> base, std::map<std::string, std::string, std::less<>> file)
      : base_(std::move(base)), file_(std::move(file)) {}
  std::optional<std::string> get(std::string_view name) const override {
    auto v = base_->get(name);
    // An empty base value is valid text, so it hides the file's entry.
    if (v && base::is_valid_utf8(*v)) return v;
    if (auto it = file_.find(name); it != file_.end()) return it->second;
    // Reached with no value or an invalid one and no file entry; the raw bytes are passed on, and
    // read_env_text turns them down.
    return v;
  }

 private:
  std::shared_ptr<const Environment> base_;
  std::map<std::string, std::string, std::less<>> file_;
};

// Dropping '\r' at the end lets files with CRLF line ends parse like the others.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  if (auto it = values_.find(name); it != values_.end()) return it->second;
  return std::nullopt;
}

std::map<std::string, std::string, std::less<>> parse_env_file(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = trim(line.substr(7));
    auto eq = line.find('=');
    if (eq == std::string_view::npos) break;
    auto name = trim(line.substr(0, eq));
    auto value = trim(line.substr(eq + 1));
    if (name.empty()) break;
    // The size test keeps a lone quote from matching itself. Nothing after a closing quote is cut
    // off, so "x" # y keeps its quotes and its tail.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    out.emplace(std::string(name), std::string(value));  // the first entry of a name wins
  }
  return out;
}

std::shared_ptr<const Environment> layered_environment(std::shared_ptr<const Environment> base,
                                                       std::map<std::string, std::string, std::less<>> file) {
  return std::make_shared<LayeredEnvironment>(std::move(base), std::move(file));
}

std::shared_ptr<const Environment> process_environment() {
  // Initialised once even when several threads arrive together; the others wait for the parse. A
  // missing file just leaves the map empty.
  static const std::shared_ptr<const Environment> env = [] {
    std::map<std::string, std::string, std::less<>> file;
    std::ifstream in(".env", std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      file = parse_env_file(text.str());
    }
    return layered_environment(std::make_shared<ProcessEnvironment>(), std::move(file));
  }();
  return env;
}

std::optional<std::string> read_env_text(const Environment& env, std::string_view name) {
  auto v = env.get(name);
  if (v && base::is_valid_utf8(*v)) return v;
  return std::nullopt;
}

std::optional<std::string> read_prefixed_env_var(const Environment& env, std::string_view key) {
  // Invalid text under the first prefix falls through to the second, but an empty value ends the
  // search.
  if (auto v = read_env_text(env, "LONGBRIDGE_" + std::string(key))) return v;
  return read_env_text(env, "DARIVUDI_" + std::string(key));
}

}  // namespace kestrova::openapi
