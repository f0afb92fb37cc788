#ifndef ZORVANE_PLATFORM_SIGNATURE_H_
#define ZORVANE_PLATFORM_SIGNATURE_H_

#include <string_view>

#include "platform/error.h"
#include "platform/sha256.h"
#include "platform/signature_codec.h"

namespace zorvane {

// Verifies an ECDSA P-256 signature by the system's provider: libcrypto on
// Linux (loaded with the first verification, as for SHA-256), CNG on
// Windows.
//
// `public_key_info` is the DER SubjectPublicKeyInfo of a P-256 key, already
// accepted by ParseEcP256PublicKeyInfo; `digest` is the SHA-256 of the
// signed bytes. Returns true when `signature` is a signature of `digest` by
// that key and false when it is not. An error only when the provider cannot
// be loaded or refuses the key itself (a point off the curve): the caller
// must then refuse rather than try the next key. Any thread may call it.
Result<bool> VerifyEcdsaP256(std::string_view public_key_info,
                             const Sha256::Digest& digest,
                             const EcdsaP256Signature& signature);

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_SIGNATURE_H_
