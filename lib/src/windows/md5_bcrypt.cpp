// MD5 through Windows' Cryptography API: Next Generation (BCrypt).
#include <windows.h>
// bcrypt.h uses the types of windows.h.
#include <bcrypt.h>

#include <stdexcept>
#include <string>

#include "../system.h"

namespace varnok::system {
namespace {

// Turns a failed NTSTATUS into a std::runtime_error whose text names the step, such as "MD5 update
// failed".
void check(NTSTATUS status, const char* what) {
  if (!BCRYPT_SUCCESS(status)) {
    throw std::runtime_error(std::string("MD5 ") + what + " failed");
  }
}

// Owns one provider handle for its lifetime; copying is deleted so that the destructor's close
// runs for one object only.
class Md5Algorithm {
 public:
  Md5Algorithm() {
    check(BCryptOpenAlgorithmProvider(&handle_, BCRYPT_MD5_ALGORITHM, nullptr, 0), "provider");
  }
  ~Md5Algorithm() { BCryptCloseAlgorithmProvider(handle_, 0); }
  Md5Algorithm(const Md5Algorithm&) = delete;
  Md5Algorithm& operator=(const Md5Algorithm&) = delete;
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

class Hash {
 public:
  explicit Hash(const Md5Algorithm& algorithm) {
    check(BCryptCreateHash(algorithm.get(), &handle_, nullptr, 0, nullptr, 0, 0), "init");
  }
  ~Hash() { BCryptDestroyHash(handle_); }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  BCRYPT_HASH_HANDLE get() const { return handle_; }

 private:
  BCRYPT_HASH_HANDLE handle_ = nullptr;
};

}  // namespace

std::array<unsigned char, 16> md5(std::string_view bytes) {
  // Declared before hash so that it is destroyed after it: locals are destroyed in reverse order,
  // and the hash object was made from this provider.
  const Md5Algorithm algorithm;
  const Hash hash(algorithm);
  // BCryptHashData takes a non-const pointer but only reads from it.
  auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
  check(BCryptHashData(hash.get(), data, static_cast<ULONG>(bytes.size()), 0), "update");
  std::array<unsigned char, 16> digest{};
  // MD5's digest is 16 bytes, so BCryptFinishHash fills the whole array; a failure at any step
  // throws before a digest is returned.
  check(BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0), "final");
  return digest;
}

}  // namespace varnok::system
