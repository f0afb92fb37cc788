/*
 * Decides whether a build may take the place of the running one, by detached signature and by
 * version number. CheckUpdateSignature loads the keys first and succeeds at once when there is no
 * key directory; otherwise it hashes the build and tries the signature file against the keys until
 * one fits. The helpers put the reason in front of an error, and their callers pass it up as it
 * is. Nothing is kept between calls, so a changed key directory counts from the next load.
 * IsDowngrade is a separate test on two strings that CheckUpdateSignature does not call.
 */
#include "core/update_trust.h"

#include <algorithm>

#include "platform/file.h"
#include "platform/signature.h"
#include "platform/signature_codec.h"
#include "platform/write_access.h"

namespace zorvane {
namespace {

// A DER P-256 signature is at most 72 bytes; more is not a signature.
constexpr size_t kMaxSignatureSize = 256;

// Compares the last four characters in either ASCII letter case, so "Vendor.PEM" counts. The name
// must be longer than the suffix: ".pem" alone has four characters and is passed over.
bool IsKeyFileName(std::string_view name) {
  if (name.size() <= 4) return false;
  std::string suffix(name.substr(name.size() - 4));
  std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return suffix == ".pem";
}

Error Unsafe(const Error& err) { return err.Wrap("unsafe key directory"); }

Result<UpdateKey> LoadKey(const std::string& file) {
  if (Error err = CheckOnlyAdministratorsCanChange(file)) return Unsafe(err);
  Result<FileInfo> info = StatLink(file);
  if (!info.ok()) return info.error().Wrap("bad key");
  if (!info->is_regular) {
    return Error::Msg("bad key: " + file + ": not a regular file");
  }
  Result<std::string> text = ReadWholeFile(file);
  if (!text.ok()) return text.error().Wrap("bad key");
  Result<std::string> der = DecodePemPublicKey(*text);
  if (!der.ok()) return der.error().Wrap("bad key: " + file);
  // The point itself is not used. Parsing it shows that the bytes are a P-256 key info before the
  // key is accepted, and the DER form is kept because VerifyEcdsaP256 is given that.
  Result<std::array<uint8_t, 65>> point = ParseEcP256PublicKeyInfo(*der);
  if (!point.ok()) return point.error().Wrap("bad key: " + file);
  return UpdateKey{file, std::move(*der)};
}

// The signature file's bytes, no more than kMaxSignatureSize + 1.
Result<std::string> ReadSignature(const std::string& path) {
  Result<File> file = File::Open(path, File::Mode::kRead);
  if (!file.ok()) return file.error().Wrap("no signature");
  std::string bytes;
  char buffer[kMaxSignatureSize + 1];
  // A read may return less than was asked for, so this goes on until end of file or one byte over
  // the limit. Each read asks only for the rest of 257 bytes: with 200 in hand the next asks for
  // 57, so an oversized file is noticed without being read whole.
  while (bytes.size() <= kMaxSignatureSize) {
    Result<size_t> n = file->Read(buffer, sizeof buffer - bytes.size());
    if (!n.ok()) return n.error().Wrap("no signature");
    if (*n == 0) break;
    bytes.append(buffer, *n);
  }
  return bytes;
}

Result<Sha256::Digest> HashFile(const std::string& path) {
  Result<File> file = File::Open(path, File::Mode::kRead);
  if (!file.ok()) return file.error();
  Result<std::unique_ptr<Sha256>> hash = Sha256::New();
  if (!hash.ok()) return hash.error();
  // Hashing in pieces keeps memory use the same whatever the size of the build.
  char buffer[65536];
  for (;;) {
    Result<size_t> n = file->Read(buffer, sizeof buffer);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    if (Error err = (*hash)->Update(std::string_view(buffer, *n))) return err;
  }
  return (*hash)->Finish();
}

// The fields of a dotted decimal version without leading zeros, or nothing
// when `version` is not one.
std::optional<std::vector<std::string_view>> VersionFields(
    std::string_view version) {
  // The views point into the caller's text, which must outlive them. "1.02" gives "1" and "2";
  // "1..2" and "1." are refused for their empty field.
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t dot = version.find('.');
    std::string_view field = version.substr(0, dot);
    if (field.empty() ||
        field.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    const size_t first = field.find_first_not_of('0');
    // A field of zeros becomes an empty view, which is also what IsDowngrade puts in for a missing
    // field; that makes "1.0" equal to "1".
    fields.push_back(first == std::string_view::npos ? std::string_view()
                                                     : field.substr(first));
    // Must come before remove_prefix: npos + 1 wraps to 0, so the last field would never be
    // removed and the loop would not end.
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return fields;
}

// <0, 0 or >0 as decimal `a` (without leading zeros) is below, equal to or
// above `b`; any length of digits.
int CompareDecimal(std::string_view a, std::string_view b) {
  // Without leading zeros the number with more digits is the larger, so "9" is below "10" although
  // it sorts after it as text. Nothing is converted to an integer, so long fields cannot overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

}  // namespace

bool UpdateKeysInForce(const std::string& base_dir) {
  Result<FileInfo> info =
      StatLink(JoinPath(base_dir, std::string(kUpdateKeysDirName)));
  return info.ok() || !info.error().Is(ErrorKind::kNotFound);
}

Result<std::optional<std::vector<UpdateKey>>> LoadUpdateKeys(
    const std::string& base_dir) {
  const std::string dir = JoinPath(base_dir, std::string(kUpdateKeysDirName));
  Result<FileInfo> info = StatLink(dir);
  if (!info.ok() && info.error().Is(ErrorKind::kNotFound)) {
    return std::optional<std::vector<UpdateKey>>();
  }
  // Whoever may replace the base directory's entries may replace the keys.
  if (Error err = CheckOnlyAdministratorsCanChange(base_dir)) {
    return Unsafe(err);
  }
  if (Error err = CheckOnlyAdministratorsCanChange(dir)) return Unsafe(err);
  // Any other failure to look is reported only here, so that the two access checks get to name
  // their cause first.
  if (!info.ok()) return Unsafe(info.error());
  if (!info->is_directory) {
    return Error::Msg("unsafe key directory: " + dir + ": not a directory");
  }
  Result<std::vector<DirEntry>> entries = ListDir(dir);
  if (!entries.ok()) return Unsafe(entries.error());
  // Sorting by name makes the order in which keys are tried, and which of several bad keys is
  // reported, independent of the listing order.
  std::sort(
      entries->begin(), entries->end(),
      [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  std::vector<UpdateKey> keys;
  for (const DirEntry& entry : *entries) {
    if (!IsKeyFileName(entry.name)) continue;
    Result<UpdateKey> key = LoadKey(JoinPath(dir, entry.name));
    if (!key.ok()) return key.error();
    keys.push_back(std::move(*key));
  }
  // Because of this refusal, a returned optional that has a value holds at least one key.
  if (keys.empty()) {
    return Error::Msg("no key: " + dir +
                      " holds no *.pem public key (every update is refused "
                      "until a key is added or the directory removed)");
  }
  return std::optional<std::vector<UpdateKey>>(std::move(keys));
}

Result<std::string> VerifyUpdateDigest(const std::vector<UpdateKey>& keys,
                                       const Sha256::Digest& digest,
                                       const std::string& signed_path,
                                       const std::string& signature_path) {
  Result<std::string> der = ReadSignature(signature_path);
  if (!der.ok()) return der.error();
  if (der->empty()) {
    return Error::Msg("no signature: " + signature_path + ": empty file");
  }
  if (der->size() > kMaxSignatureSize) {
    return Error::Msg("bad signature: " + signature_path +
                      ": larger than any P-256 signature");
  }
  Result<EcdsaP256Signature> signature = ParseEcdsaSignatureDer(*der);
  if (!signature.ok()) {
    return signature.error().Wrap("bad signature: " + signature_path);
  }
  for (const UpdateKey& key : keys) {
    // A plain mismatch moves on to the next key, but an error ends the search even if a later key
    // would match.
    Result<bool> valid =
        VerifyEcdsaP256(key.public_key_info, digest, *signature);
    if (!valid.ok()) return valid.error().Wrap("bad key: " + key.file);
    if (*valid) return key.file;
  }
  return Error::Msg("no key matches: " + signature_path +
                    " is no signature of " + signed_path + " by any of the " +
                    std::to_string(keys.size()) +
                    " update keys (signed with another key, or the file "
                    "changed after signing)");
}

Result<std::string> VerifyUpdateFile(const std::vector<UpdateKey>& keys,
                                     const std::string& path) {
  // The build is hashed before its signature file is opened, so an unreadable build is reported
  // ahead of a missing signature.
  Result<Sha256::Digest> digest = HashFile(path);
  if (!digest.ok()) return digest.error();
  return VerifyUpdateDigest(keys, *digest, path,
                            path + std::string(kSignatureSuffix));
}

Error CheckUpdateSignature(const std::string& base_dir, const std::string& path,
                           std::string* signer) {
  Result<std::optional<std::vector<UpdateKey>>> keys = LoadUpdateKeys(base_dir);
  if (!keys.ok()) return keys.error();
  // Neither the build nor a signature file is opened in this case, and `*signer` keeps its old
  // value.
  if (!keys->has_value()) return {};
  Result<std::string> key = VerifyUpdateFile(**keys, path);
  if (!key.ok()) return key.error();
  if (signer != nullptr) *signer = std::move(*key);
  return {};
}

bool IsDowngrade(std::string_view running, std::string_view candidate) {
  const auto have = VersionFields(running);
  const auto next = VersionFields(candidate);
  if (!have || !next) return false;
  const size_t count = std::max(have->size(), next->size());
  // The first differing field decides. With "2.10.3" running and "2.9" as candidate, field 0 is
  // equal, then "9" against "10" gives -1 and the answer is true; the "3" is never compared.
  for (size_t i = 0; i < count; ++i) {
    const std::string_view a = i < have->size() ? (*have)[i] : "";
    const std::string_view b = i < next->size() ? (*next)[i] : "";
    const int order = CompareDecimal(b, a);
    if (order != 0) return order < 0;
  }
  return false;
}

}  // namespace zorvane
