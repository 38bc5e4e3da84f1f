// SHA-256 from the system's cryptography library: Windows CNG (bcrypt).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

#include "common/sha256.h"

namespace zemo {

struct Sha256::Impl {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
};

namespace {
// Negative NTSTATUS values are warnings and errors; zero and above count as success.
bool ok(NTSTATUS s) { return s >= 0; }
}  // namespace

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (!ok(::BCryptOpenAlgorithmProvider(&impl_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
    throw std::runtime_error("SHA-256 unavailable");
  // A hash object the provider allocates itself (Windows 7 and later).
  if (!ok(::BCryptCreateHash(impl_->alg, &impl_->hash, nullptr, 0, nullptr, 0, 0))) {
    ::BCryptCloseAlgorithmProvider(impl_->alg, 0);
    // The provider was closed just above because the destructor does not run for an object whose
    // constructor throws.
    throw std::runtime_error("SHA-256 unavailable");
  }
}

// The hash goes before the provider it was created from.
Sha256::~Sha256() {
  if (impl_->hash) ::BCryptDestroyHash(impl_->hash);
  if (impl_->alg) ::BCryptCloseAlgorithmProvider(impl_->alg, 0);
}

void Sha256::update(const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (n) {
    // CNG takes a 32-bit length, so longer input goes in pieces of at most 1 GiB: 2.5 GiB is
    // hashed as 1, 1 and 0.5, with the same digest as a single pass.
    const ULONG part = n > 0x40000000u ? 0x40000000u : static_cast<ULONG>(n);
    ::BCryptHashData(impl_->hash, const_cast<PUCHAR>(p), part, 0);
    p += part;
    n -= part;
  }
}

// Call it once, after the last update(): the hash object was not created as reusable.
std::array<unsigned char, 32> Sha256::digest() {
  std::array<unsigned char, 32> md{};
  ::BCryptFinishHash(impl_->hash, md.data(), static_cast<ULONG>(md.size()), 0);
  return md;
}

}  // namespace zemo
