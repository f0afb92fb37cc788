#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "platform/posix/libcrypto.h"
#include "platform/signature.h"

namespace zorvane {
namespace {

// Loaded with the first verification: a Core that never checks a signature
// never maps libcrypto.
struct Crypto {
  decltype(&d2i_PUBKEY) read_public_key = nullptr;
  decltype(&EVP_PKEY_free) key_free = nullptr;
  decltype(&EVP_PKEY_CTX_new) ctx_new = nullptr;
  decltype(&EVP_PKEY_CTX_free) ctx_free = nullptr;
  decltype(&EVP_PKEY_verify_init) verify_init = nullptr;
  decltype(&EVP_PKEY_verify) verify = nullptr;
  decltype(&ERR_clear_error) clear_errors = nullptr;
  std::string error;  // why it could not be loaded; empty when it was
};

Crypto LoadCrypto() {
  Crypto c;
  // Kept loaded for the process's life.
  void* library = OpenLibCrypto("signature", &c.error);
  if (library == nullptr) return c;
  BindLibCrypto(library, "signature", "d2i_PUBKEY", &c.read_public_key,
                &c.error);
  BindLibCrypto(library, "signature", "EVP_PKEY_free", &c.key_free, &c.error);
  BindLibCrypto(library, "signature", "EVP_PKEY_CTX_new", &c.ctx_new, &c.error);
  BindLibCrypto(library, "signature", "EVP_PKEY_CTX_free", &c.ctx_free,
                &c.error);
  BindLibCrypto(library, "signature", "EVP_PKEY_verify_init", &c.verify_init,
                &c.error);
  BindLibCrypto(library, "signature", "EVP_PKEY_verify", &c.verify, &c.error);
  BindLibCrypto(library, "signature", "ERR_clear_error", &c.clear_errors,
                &c.error);
  return c;
}

const Crypto& GetCrypto() {
  static const Crypto crypto = LoadCrypto();
  return crypto;
}

}  // namespace

Result<bool> VerifyEcdsaP256(std::string_view public_key_info,
                             const Sha256::Digest& digest,
                             const EcdsaP256Signature& signature) {
  const Crypto& c = GetCrypto();
  if (!c.error.empty()) return Error::Msg(c.error);
  auto pointer = reinterpret_cast<const unsigned char*>(public_key_info.data());
  EVP_PKEY* key = c.read_public_key(nullptr, &pointer,
                                    static_cast<long>(public_key_info.size()));
  if (key == nullptr) {
    c.clear_errors();
    return Error::Msg("signature: libcrypto refuses the public key");
  }
  EVP_PKEY_CTX* ctx = c.ctx_new(key, nullptr);
  c.key_free(key);  // the context holds its own reference
  if (ctx == nullptr) {
    c.clear_errors();
    return Error::Msg("signature: out of memory");
  }
  // Without a digest set on the context, an EC key's verification takes the
  // digest itself as the signed data.
  const std::string der = EncodeEcdsaSignatureDer(signature);
  int verdict = -1;
  if (c.verify_init(ctx) == 1) {
    verdict = c.verify(ctx, reinterpret_cast<const unsigned char*>(der.data()),
                       der.size(), digest.data(), digest.size());
  }
  c.ctx_free(ctx);
  c.clear_errors();
  if (verdict < 0) return Error::Msg("signature: libcrypto cannot verify");
  return verdict == 1;
}

}  // namespace zorvane
