// MD5 through OpenSSL's libcrypto.
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "../system.h"

namespace varnok::system {
namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

// Each EVP call reports success as 1; any other status becomes an exception naming the step.
void check(int status, const char* what) {
  if (status != 1) {
    throw std::runtime_error(std::string("MD5 ") + what + " failed");
  }
}

}  // namespace

// The digest goes into a buffer of the largest size EVP may write; its first 16 bytes are copied
// out only once the length is confirmed as 16.
std::array<unsigned char, 16> md5(std::string_view bytes) {
  DigestContext context(EVP_MD_CTX_new());
  if (!context) {
    throw std::runtime_error("MD5 context could not be created");
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned length = 0;
  // Init, update and final run in this order on one context, which its unique_ptr frees even when
  // a step throws.
  check(EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr), "init");
  check(EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()), "update");
  check(EVP_DigestFinal_ex(context.get(), digest.data(), &length), "final");
  if (length != 16) {
    throw std::runtime_error("MD5 gave a digest of an unexpected length");
  }
  std::array<unsigned char, 16> result{};
  std::copy_n(digest.begin(), result.size(), result.begin());
  return result;
}

}  // namespace varnok::system
