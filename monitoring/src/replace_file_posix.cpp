#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "replace_file.h"

namespace varnok::monitoring::detail {
namespace {

std::string failure(const char* what, const std::filesystem::path& path, int error) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

// Every byte of text, across short writes and interrupted calls.
int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace

std::string replaceFile(const std::filesystem::path& temporary, const std::filesystem::path& file,
                        std::string_view text) {
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failure("cannot create", temporary, errno);
  // The exporter runs as a user of its own: the file is readable by all, whatever the
  // writer's umask.
  int error = ::fchmod(fd, 0644) != 0 ? errno : 0;
  std::string message;
  if (error != 0) {
    message = failure("cannot set the mode of", temporary, error);
  } else if ((error = writeAll(fd, text)) != 0) {
    message = failure("cannot write", temporary, error);
  } else if (::fsync(fd) != 0) {
    message = failure("cannot flush", temporary, errno);
  }
  // close(2) reports a delayed write error of some file systems (NFS) here.
  if (::close(fd) != 0 && message.empty()) message = failure("cannot close", temporary, errno);
  if (message.empty() && ::rename(temporary.c_str(), file.c_str()) != 0) {
    message = failure("cannot rename", temporary, errno) + " to " + file.string();
  }
  if (!message.empty()) ::unlink(temporary.c_str());
  return message;
}

}  // namespace varnok::monitoring::detail
