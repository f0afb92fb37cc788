#ifndef ZORVANE_CORE_UPDATE_TRUST_H_
#define ZORVANE_CORE_UPDATE_TRUST_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/sha256.h"

namespace zorvane {

// Signed updates. A vendor's public keys lie in the directory
// kUpdateKeysDirName in the base directory, one PEM SubjectPublicKeyInfo of
// an ECDSA P-256 key per "*.pem" file (other files are ignored). A build
// PATH is signed by the detached DER signature PATH.sig over its SHA-256,
// as `openssl dgst -sha256 -sign KEY -out PATH.sig PATH` writes it; any one
// key is enough, so that keys can be rotated.
//
// Without the directory nothing is required. With it, everything fails
// closed: the base directory, the key directory and each key file must be
// changeable by the administrators only (CheckOnlyAdministratorsCanChange),
// every key must read and parse, and at least one key must be there.
//
// Every refusal is an error whose text begins with its reason:
//   "no signature: PATH.sig: ..."           no readable signature file
//   "bad signature: PATH.sig: ..."          not a DER ECDSA P-256 signature
//   "no key matches: ..."                   valid form, but no key verifies
//                                           it: signed with another key, or
//                                           the build changed after signing
//                                           (the two cannot be told apart)
//   "unsafe key directory: ..."             someone else can change the keys
//   "bad key: FILE: ..."                    a key file does not read or parse
//   "no key: ..."                           the directory holds no key
// Errors of reading the build itself keep their text ("open PATH: ...").

inline constexpr std::string_view kUpdateKeysDirName = "update-keys";
inline constexpr std::string_view kSignatureSuffix = ".sig";

// Whether signatures are required for updates (and the downgrade rule
// applies): something named kUpdateKeysDirName exists in `base_dir`. A
// failure to look counts as keys in force.
bool UpdateKeysInForce(const std::string& base_dir);

struct UpdateKey {
  std::string file;             // the key's file, for texts and the log
  std::string public_key_info;  // its DER SubjectPublicKeyInfo
};

// The keys of `base_dir`, checked as above; nullopt when the key directory
// does not exist. Refusals as above ("unsafe key directory", "bad key",
// "no key").
Result<std::optional<std::vector<UpdateKey>>> LoadUpdateKeys(
    const std::string& base_dir);

// Checks that the signature file `signature_path` holds a signature of
// `digest` by one of `keys`, and returns that key's file. `signed_path`
// names the build in the "no key matches" text. Refusals "no signature",
// "bad signature", "no key matches"; "bad key" when the system refuses a
// key.
Result<std::string> VerifyUpdateDigest(const std::vector<UpdateKey>& keys,
                                       const Sha256::Digest& digest,
                                       const std::string& signed_path,
                                       const std::string& signature_path);

// Checks that PATH.sig holds a signature of the bytes read from `path` now
// by one of `keys`, and returns that key's file. Refusals as in
// VerifyUpdateDigest; errors of reading `path` keep their text.
Result<std::string> VerifyUpdateFile(const std::vector<UpdateKey>& keys,
                                     const std::string& path);

// The whole check of the build `path` against the keys of `base_dir`:
// success when no keys are in force or when PATH.sig is a valid signature
// of the bytes read from `path` now by one of the keys, whose file is then
// stored in `*signer` when given.
//
// The bytes hashed are those read through one open handle of `path`; the
// verdict holds for the file as long as no one else can change it. Call it
// where that holds: on the staged build once it has been moved into the
// base directory and made the Core's own, before it is run or renamed over
// the live build. A process that opened the file for writing before the move
// keeps that handle: where that matters, hash a copy the Core made itself
// and call VerifyUpdateDigest with its digest. Any thread may call it; it
// reads files only.
Error CheckUpdateSignature(const std::string& base_dir, const std::string& path,
                           std::string* signer = nullptr);

// Whether `candidate` is an older version than `running`. Versions are
// dotted decimal numbers ("2.10.3"), compared field by field, a missing
// field counting as 0 ("1.2" equals "1.2.0"). A version that is not of this
// form ("unknown", "1.2-rc1", "") is never lower, nor is anything lower than
// it.
bool IsDowngrade(std::string_view running, std::string_view candidate);

}  // namespace zorvane

#endif  // ZORVANE_CORE_UPDATE_TRUST_H_
