#include "platform/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/atomic_file.h"

namespace kestrova::platform {

std::string autostart_exec_line(const std::filesystem::path& program) {
  // Desktop entries quote an argument in double quotes, with a backslash before ", `, $ and \;
  // the value as a whole is then a string in which a backslash is written twice, and a literal %
  // of the command line is written %%.
  std::string quoted = "\"";
  for (char c : program.string()) {
    switch (c) {
      case '"': quoted += "\\\\\""; break;
      case '`': quoted += "\\\\`"; break;
      case '$': quoted += "\\\\$"; break;
      case '\\': quoted += "\\\\\\\\"; break;
      case '%': quoted += "%%"; break;
      case '\n': quoted += "\\n"; break;
      case '\t': quoted += "\\t"; break;
      case '\r': quoted += "\\r"; break;
      default: quoted += c;
    }
  }
  quoted += "\" --background";
  return quoted;
}

std::string autostart_entry(const std::filesystem::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kestrova Desktop\n"
         "Comment=Kestrova local strategy executor\n"
         "Exec=" + autostart_exec_line(program) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool Autostart::query() const {
  struct stat info {};
  return ::lstat(entry_file_.c_str(), &info) == 0;
}

std::expected<void, std::string> Autostart::enable(const std::filesystem::path& program) const {
  std::error_code error;
  std::filesystem::create_directories(entry_file_.parent_path(), error);
  if (error) return std::unexpected("create autostart folder: " + error.message());
  return write_file_atomically(entry_file_, autostart_entry(program), 0644);
}

std::expected<void, std::string> Autostart::disable() const {
  if (::unlink(entry_file_.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(std::string("remove autostart entry: ") + std::strerror(errno));
  return {};
}

}  // namespace kestrova::platform
