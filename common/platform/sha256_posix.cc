// SHA-256 from the system's cryptography library: OpenSSL.
#include <openssl/evp.h>

#include <stdexcept>

#include "common/sha256.h"

namespace zemo {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here; freeing
    // null does nothing.
    EVP_MD_CTX_free(impl_->ctx);
    throw std::runtime_error("SHA-256 unavailable");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(const void* data, std::size_t n) {
  if (n) EVP_DigestUpdate(impl_->ctx, data, n);
}

std::array<unsigned char, 32> Sha256::digest() {
  std::array<unsigned char, 32> md{};
  unsigned int len = 0;
  // Finalizing ends the computation: update() or digest() must not follow, as only the constructor
  // initializes the context.
  EVP_DigestFinal_ex(impl_->ctx, md.data(), &len);
  return md;
}

}  // namespace zemo
