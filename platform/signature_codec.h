#ifndef ZORVANE_PLATFORM_SIGNATURE_CODEC_H_
#define ZORVANE_PLATFORM_SIGNATURE_CODEC_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zorvane {

// Strict decoders of the forms an update's public keys and signatures come
// in. They read untrusted bytes: every length is checked against what is
// left, nothing is read past the input, and anything but the one canonical
// form is refused with a reason. Pure; no system call.

// An ECDSA P-256 signature as r and s, 32 big-endian bytes each (r || s).
using EcdsaP256Signature = std::array<uint8_t, 64>;

// The DER of the one public key in a PEM text as `openssl pkey -pubout`
// writes it: "-----BEGIN PUBLIC KEY-----", base64 lines, "-----END PUBLIC
// KEY-----". Only white space may surround it; a second block, headers,
// characters outside base64 and bad padding are refused.
Result<std::string> DecodePemPublicKey(std::string_view text);

// Checks that `der` is a SubjectPublicKeyInfo of an ECDSA P-256 key
// (id-ecPublicKey, prime256v1) holding an uncompressed point, and returns
// the point (0x04 || X || Y). Whether the point lies on the curve is for the
// system's provider to check.
Result<std::array<uint8_t, 65>> ParseEcP256PublicKeyInfo(std::string_view der);

// r || s of an ECDSA-Sig-Value (SEQUENCE { INTEGER r, INTEGER s }) as
// `openssl dgst -sign` writes it. Refuses non-minimal lengths and integers,
// negative or zero integers, integers longer than 32 bytes and trailing
// bytes.
Result<EcdsaP256Signature> ParseEcdsaSignatureDer(std::string_view der);

// The DER form of r || s; ParseEcdsaSignatureDer reads it back unchanged.
// r and s must not be zero.
std::string EncodeEcdsaSignatureDer(const EcdsaP256Signature& signature);

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_SIGNATURE_CODEC_H_
