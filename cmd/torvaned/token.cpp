#include "cmd/torvaned/token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "lib/base/files.h"
#include "lib/base/goformat.h"
#include "lib/base/log.h"
#include "src/engine/userfiles.h"

namespace torvane::torvaned {

namespace {

// Writes `data` to `path` where no other user can read it: into a new file of mode 0600 beside the
// file, which is then renamed over it. Written in place, the token would land in the blank file that
// was there, whose mode may let others read it, and which anyone who opened it before keeps reading
// whatever its mode becomes. A symbolic link is followed: the file it names is replaced, and the
// link keeps naming it.
base::Status WritePrivate(const std::string& path, std::string_view data) {
  std::filesystem::path target(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(target, ec);
    if (ec) return base::Fail(base::PathError("readlink", path, ec.value()));
    target = resolved;
  }
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return base::Fail(base::PathError("open", temp, errno));
  if (auto written = base::WriteAndClose(fd, data, temp); !written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return base::Fail(base::PathError("rename", target.string(), err));
  }
  return base::Ok();
}

}  // namespace

std::string ResolveToken(std::string_view flag) {
  std::string token(flag);
  if (token.empty()) {
    if (const char* env = std::getenv("TORVANE_TOKEN")) token = env;
  }
  ::unsetenv("TORVANE_TOKEN");
  return token;
}

base::Result<std::string> TokenFromFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text && !base::IsNotExist(text.error())) return base::Fail(text.error());
  if (text) {
    if (std::string token(engine::TrimSpace(*text)); !token.empty()) {
      // Used all the same (the user chose the file), but said once: whoever can read it can drive
      // every cluster this daemon reaches.
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        base::Logf("--token-file {} is open to other users (mode {:04o}): anyone who can read it can call this "
                   "daemon with your cluster credentials — chmod 600 it",
                   path, st.st_mode & 07777);
      }
      return token;
    }
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto st = base::MkdirAll(dir, 0700); !st) return base::Fail(st.error());
  }
  auto token = NewToken();
  if (!token) return token;
  if (auto st = WritePrivate(path, *token + "\n"); !st) return base::Fail(st.error());
  return token;
}

base::Result<std::string> NewToken() {
  unsigned char bytes[24];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Errorf("reading random bytes: {}", base::ErrnoText(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string PlaceholderAdvice(std::string_view token) {
  return fmt::format(
      "TORVANE_TOKEN is still {}, which is the placeholder published in scripts/dev/com.torvane.torvaned.plist and "
      "is therefore public. Replace it:\n"
      "    openssl rand -hex 24\n"
      "then put the result in the plist and `launchctl unload && launchctl load` it.\n",
      base::Quote(token));
}

}  // namespace torvane::torvaned
