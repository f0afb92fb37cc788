/*
 * Computes SHA-256 with libcrypto functions that are bound at run time. Sha256::New takes the
 * table of function pointers that all hashes share, prepares a context with it and hands both to
 * an OpenSslSha256; data then goes in through Update, piece by piece, and Finish gives the digest.
 * A failed load is remembered in the table, so later calls of New return the same error without
 * trying again.
 */
#include <openssl/evp.h>

#include <string>

#include "platform/posix/libcrypto.h"
#include "platform/sha256.h"

namespace zorvane {
namespace {

// Loaded with the first hash: only a self-update with a hash check needs it.
struct Crypto {
  // decltype takes just the type from the OpenSSL header; the function is not called or
  // referenced, so these fields need no link to libcrypto.
  decltype(&EVP_MD_CTX_new) ctx_new = nullptr;
  decltype(&EVP_MD_CTX_free) ctx_free = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&EVP_DigestInit_ex) init = nullptr;
  decltype(&EVP_DigestUpdate) update = nullptr;
  decltype(&EVP_DigestFinal_ex) final = nullptr;
  std::string error;  // why it could not be loaded; empty when it was
};

Crypto LoadCrypto() {
  Crypto c;
  // Kept loaded for the process's life: a hash is rare, a reload costlier.
  void* library = OpenLibCrypto("sha256", &c.error);
  if (library == nullptr) return c;
  BindLibCrypto(library, "sha256", "EVP_MD_CTX_new", &c.ctx_new, &c.error);
  BindLibCrypto(library, "sha256", "EVP_MD_CTX_free", &c.ctx_free, &c.error);
  BindLibCrypto(library, "sha256", "EVP_sha256", &c.sha256, &c.error);
  BindLibCrypto(library, "sha256", "EVP_DigestInit_ex", &c.init, &c.error);
  BindLibCrypto(library, "sha256", "EVP_DigestUpdate", &c.update, &c.error);
  BindLibCrypto(library, "sha256", "EVP_DigestFinal_ex", &c.final, &c.error);
  return c;
}

const Crypto& GetCrypto() {
  // Initialised once, even when several threads hash first at the same moment, and constant
  // afterwards, so it is read without a lock.
  static const Crypto crypto = LoadCrypto();
  return crypto;
}

class OpenSslSha256 final : public Sha256 {
 public:
  OpenSslSha256(const Crypto& crypto, EVP_MD_CTX* ctx)
      : crypto_(crypto), ctx_(ctx) {}
  // Owns the context from construction on and frees it whether or not Finish was called.
  ~OpenSslSha256() override { crypto_.ctx_free(ctx_); }

  Error Update(std::string_view data) override {
    if (crypto_.update(ctx_, data.data(), data.size()) != 1) {
      return Error::Msg("sha256: update failed");
    }
    return {};
  }

  Result<Digest> Finish() override {
    Digest digest;
    unsigned int size = 0;
    // This ends the computation: nothing here initialises the context again, so neither Update nor
    // Finish may follow.
    if (crypto_.final(ctx_, digest.data(), &size) != 1 ||
        size != digest.size()) {
      return Error::Msg("sha256: final failed");
    }
    return digest;
  }

 private:
  const Crypto& crypto_;
  EVP_MD_CTX* ctx_;
};

}  // namespace

Result<std::unique_ptr<Sha256>> Sha256::New() {
  const Crypto& crypto = GetCrypto();
  if (!crypto.error.empty()) return Error::Msg(crypto.error);
  EVP_MD_CTX* ctx = crypto.ctx_new();
  if (ctx == nullptr) return Error::Msg("sha256: out of memory");
  // No object owns the context yet, so a failure here has to free it by hand.
  if (crypto.init(ctx, crypto.sha256(), nullptr) != 1) {
    crypto.ctx_free(ctx);
    return Error::Msg("sha256: init failed");
  }
  return std::unique_ptr<Sha256>(new OpenSslSha256(crypto, ctx));
}

}  // namespace zorvane
