// Feeds arbitrary bytes to the decoders of update keys and signatures
// (platform/signature_codec.h): as a PEM text, as a SubjectPublicKeyInfo and
// as a DER signature. Checks what holds for every input: an accepted
// signature is the one canonical encoding of its r and s, an accepted key
// info carries its point as its last 65 bytes, and a refusal says why.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/signature_codec.h"

namespace {

using zorvane::EcdsaP256Signature;
using zorvane::Result;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

void CheckSignature(std::string_view der) {
  Result<EcdsaP256Signature> parsed = zorvane::ParseEcdsaSignatureDer(der);
  if (!parsed.ok()) {
    Check(!parsed.error().message().empty(), "a refusal has a reason");
    return;
  }
  Check(zorvane::EncodeEcdsaSignatureDer(*parsed) == der,
        "an accepted signature is its canonical encoding");
  bool r_zero = true, s_zero = true;
  for (size_t i = 0; i < 32; ++i) {
    r_zero = r_zero && (*parsed)[i] == 0;
    s_zero = s_zero && (*parsed)[32 + i] == 0;
  }
  Check(!r_zero && !s_zero, "r and s are not zero");
}

void CheckKeyInfo(std::string_view der) {
  Result<std::array<uint8_t, 65>> point =
      zorvane::ParseEcP256PublicKeyInfo(der);
  if (!point.ok()) {
    Check(!point.error().message().empty(), "a refusal has a reason");
    return;
  }
  Check(der.size() == 91, "a P-256 key info is 91 bytes");
  Check(std::string_view(reinterpret_cast<const char*>(point->data()),
                         point->size()) == der.substr(26),
        "the point ends the key info");
  Check((*point)[0] == 4, "the point is uncompressed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckSignature(bytes);
  CheckKeyInfo(bytes);
  Result<std::string> der = zorvane::DecodePemPublicKey(bytes);
  if (der.ok()) {
    Check(der->size() <= size, "base64 decodes to fewer bytes");
    CheckKeyInfo(*der);
  } else {
    Check(!der.error().message().empty(), "a refusal has a reason");
  }
  return 0;
}
