#include "src/ai/keybox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "lib/base/base64.h"

namespace torvane::ai {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "v1:";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// Binds the ciphertext to what it is, so a sealed text of another purpose does not open as a key.
constexpr std::string_view kAAD = "torvane ai.config apiKey v1";

using Key = std::array<unsigned char, kKeyBytes>;

std::string Errno(std::string_view what, const fs::path& p) {
  return fmt::format("{} {}: {}", what, p.string(), std::strerror(errno));
}

base::Result<Key> ReadKey(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(Errno("open key file", file));
  Key key;
  std::size_t got = 0;
  while (got < kKeyBytes) {
    ssize_t n = ::read(fd, key.data() + got, kKeyBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  char extra;
  bool longer = got == kKeyBytes && ::read(fd, &extra, 1) > 0;
  ::close(fd);
  if (got != kKeyBytes || longer) {
    return base::Fail(fmt::format("key file {} does not hold a {}-byte key", file.string(), kKeyBytes));
  }
  return key;
}

// The key of dir, made when the file is missing: written to a private temporary file first and then
// linked into place, so a concurrent maker either wins or reads the winner's complete key.
base::Result<Key> LoadOrMakeKey(const fs::path& dir) {
  fs::path file = dir / kKeyFileName;
  if (::access(file.c_str(), F_OK) == 0) return ReadKey(file);
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return base::Fail(fmt::format("create {}: {}", dir.string(), ec.message()));
    ::chmod(dir.c_str(), 0700);
  }
  Key key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return base::Fail("no random bytes for the key file");
  std::string tmpl = (dir / (std::string(kKeyFileName) + ".XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(Errno("create key file in", dir));
  ::fchmod(fd, 0600);
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(tmpl.c_str());
    return base::Fail(Errno("write key file", tmpl));
  }
  int linked = ::link(tmpl.c_str(), file.c_str());
  int link_errno = errno;
  ::unlink(tmpl.c_str());
  if (linked == 0) return key;
  if (link_errno == EEXIST) return ReadKey(file);
  errno = link_errno;
  return base::Fail(Errno("install key file", file));
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

}  // namespace

bool IsSealed(std::string_view text) { return text.starts_with(kPrefix); }

base::Result<std::string> SealSecret(const fs::path& dir, std::string_view secret) {
  auto key = LoadOrMakeKey(dir);
  if (!key) return base::Fail(key.error());
  std::array<unsigned char, kNonceBytes> nonce;
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return base::Fail("no random bytes for the nonce");
  CipherCtx c(EVP_CIPHER_CTX_new());
  std::string out(kNonceBytes + secret.size() + kTagBytes, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(o, nonce.data(), kNonceBytes);
  int len = 0;
  int total = 0;
  bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.get(), nullptr, nullptr, key->data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAAD.data()),
                              static_cast<int>(kAAD.size())) == 1 &&
            EVP_EncryptUpdate(c.get(), o + kNonceBytes, &len, reinterpret_cast<const unsigned char*>(secret.data()),
                              static_cast<int>(secret.size())) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(c.get(), o + kNonceBytes + total, &len) == 1;
  total += len;
  ok = ok && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, o + kNonceBytes + total) == 1;
  if (!ok || static_cast<std::size_t>(total) != secret.size()) return base::Fail("encrypting the API key failed");
  return std::string(kPrefix) + base::Base64Encode(out);
}

base::Result<std::string> OpenSecret(const fs::path& dir, std::string_view sealed) {
  if (!IsSealed(sealed)) return base::Fail("the stored API key is not in the sealed form");
  auto raw = base::Base64Decode(sealed.substr(kPrefix.size()));
  if (!raw || raw->size() < kNonceBytes + kTagBytes) return base::Fail("the stored API key is not in the sealed form");
  auto key = ReadKey(dir / kKeyFileName);
  if (!key) return base::Fail(key.error());
  const auto* in = reinterpret_cast<const unsigned char*>(raw->data());
  std::size_t n = raw->size() - kNonceBytes - kTagBytes;
  std::string plain(n, '\0');
  CipherCtx c(EVP_CIPHER_CTX_new());
  int len = 0;
  std::array<unsigned char, kTagBytes> tag;
  std::memcpy(tag.data(), in + kNonceBytes + n, kTagBytes);
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key->data(), in) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAAD.data()),
                              static_cast<int>(kAAD.size())) == 1 &&
            EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, in + kNonceBytes,
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1;
  int fin = 0;
  ok = ok && EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
  if (!ok) return base::Fail("the stored API key does not open under this daemon's key file (altered, or sealed under another key)");
  return plain;
}

}  // namespace torvane::ai
