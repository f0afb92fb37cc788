#include <openssl/evp.h>

#include "platform/sha256.h"

namespace zorvane {
namespace {

class OpenSslSha256 final : public Sha256 {
 public:
  explicit OpenSslSha256(EVP_MD_CTX* ctx) : ctx_(ctx) {}
  ~OpenSslSha256() override { EVP_MD_CTX_free(ctx_); }

  Error Update(std::string_view data) override {
    if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) {
      return Error::Msg("sha256: update failed");
    }
    return {};
  }

  Result<Digest> Finish() override {
    Digest digest;
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_, digest.data(), &size) != 1 ||
        size != digest.size()) {
      return Error::Msg("sha256: final failed");
    }
    return digest;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

Result<std::unique_ptr<Sha256>> Sha256::New() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return Error::Msg("sha256: out of memory");
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return Error::Msg("sha256: init failed");
  }
  return std::unique_ptr<Sha256>(new OpenSslSha256(ctx));
}

}  // namespace zorvane
