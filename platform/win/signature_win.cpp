/*
 * Checks an ECDSA signature over a digest computed beforehand. CryptoAPI decodes the public key
 * info and imports it as a CNG key, which then serves one verification. There are three outcomes:
 * true for a match, false for a signature that does not verify, and an Error when decoding,
 * importing or the verification call itself fails.
 */
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <cstdio>
#include <memory>

#include "platform/signature.h"
#include "platform/win/win_util.h"

namespace zorvane {
namespace {

// STATUS_INVALID_SIGNATURE: the signature does not verify.
constexpr NTSTATUS kInvalidSignature = static_cast<NTSTATUS>(0xC000A000L);

// With CRYPT_DECODE_ALLOC_FLAG the decoder allocates its output itself, and LocalFree has to
// release it.
struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

struct KeyDestroyer {
  void operator()(void* key) const { ::BCryptDestroyKey(key); }
};

}  // namespace

Result<bool> VerifyEcdsaP256(std::string_view public_key_info,
                             const Sha256::Digest& digest,
                             const EcdsaP256Signature& signature) {
  CERT_PUBLIC_KEY_INFO* raw_info = nullptr;
  DWORD size = 0;
  if (!::CryptDecodeObjectEx(
          X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO,
          reinterpret_cast<const BYTE*>(public_key_info.data()),
          static_cast<DWORD>(public_key_info.size()), CRYPT_DECODE_ALLOC_FLAG,
          nullptr, &raw_info, &size)) {
    return LastWinError("signature: CryptDecodeObjectEx");
  }
  std::unique_ptr<CERT_PUBLIC_KEY_INFO, LocalFreer> info(raw_info);
  BCRYPT_KEY_HANDLE raw_key = nullptr;
  if (!::CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, info.get(), 0, nullptr,
                                     &raw_key)) {
    return LastWinError("signature: CryptImportPublicKeyInfoEx2");
  }
  std::unique_ptr<void, KeyDestroyer> key(raw_key);
  // ECDSA takes no padding information, hence the null. CNG expects the signature as the raw bytes
  // of r followed by s, not in DER form.
  NTSTATUS status = ::BCryptVerifySignature(
      key.get(), nullptr, const_cast<PUCHAR>(digest.data()),
      static_cast<ULONG>(digest.size()), const_cast<PUCHAR>(signature.data()),
      static_cast<ULONG>(signature.size()), 0);
  if (status == 0) return true;
  // A mismatch is an answer, not an Error, so callers must test the value too.
  if (status == kInvalidSignature) return false;
  char text[80];
  std::snprintf(text, sizeof text,
                "signature: BCryptVerifySignature failed: NTSTATUS 0x%08lx",
                static_cast<unsigned long>(status));
  return Error::Msg(text);
}

}  // namespace zorvane
