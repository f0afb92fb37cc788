/*
 * Computes SHA-256 through Windows CNG. Sha256::New opens the algorithm provider, creates a hash
 * on it and hands both handles to a CngSha256, which feeds the hash in Update, reads the digest in
 * Finish and releases both handles when destroyed. Failing NTSTATUS codes become Errors through
 * NtError.
 */
#include <windows.h>
#include <bcrypt.h>

#include "platform/sha256.h"

namespace zorvane {
namespace {

Error NtError(const char* what, NTSTATUS status) {
  char buffer[64];
  snprintf(buffer, sizeof buffer, "%s failed: NTSTATUS 0x%08lx", what,
           static_cast<unsigned long>(status));
  return Error::Msg(buffer);
}

class CngSha256 final : public Sha256 {
 public:
  CngSha256(BCRYPT_ALG_HANDLE alg, BCRYPT_HASH_HANDLE hash)
      : alg_(alg), hash_(hash) {}
  ~CngSha256() override {
    // The hash goes before the provider it was created from.
    BCryptDestroyHash(hash_);
    BCryptCloseAlgorithmProvider(alg_, 0);
  }

  Error Update(std::string_view data) override {
    while (!data.empty()) {
      // CNG takes the length as a 32-bit ULONG, so larger input goes in pieces of at most 1 GiB: 5
      // GiB takes five calls.
      ULONG chunk = static_cast<ULONG>(std::min<size_t>(data.size(), 1u << 30));
      NTSTATUS status = BCryptHashData(
          hash_, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
          chunk, 0);
      if (status < 0) return NtError("BCryptHashData", status);
      data.remove_prefix(chunk);
    }
    return {};
  }

  Result<Digest> Finish() override {
    Digest digest;
    NTSTATUS status = BCryptFinishHash(hash_, digest.data(),
                                       static_cast<ULONG>(digest.size()), 0);
    if (status < 0) return NtError("BCryptFinishHash", status);
    return digest;
  }

 private:
  BCRYPT_ALG_HANDLE alg_;
  BCRYPT_HASH_HANDLE hash_;
};

}  // namespace

Result<std::unique_ptr<Sha256>> Sha256::New() {
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS status =
      BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (status < 0) return NtError("BCryptOpenAlgorithmProvider", status);
  BCRYPT_HASH_HANDLE hash = nullptr;
  status = BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0);
  if (status < 0) {
    // No CngSha256 owns the provider yet, so it is closed by hand here.
    BCryptCloseAlgorithmProvider(alg, 0);
    return NtError("BCryptCreateHash", status);
  }
  return std::unique_ptr<Sha256>(new CngSha256(alg, hash));
}

}  // namespace zorvane
