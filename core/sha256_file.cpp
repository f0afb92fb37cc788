/*
 * Streams a file through an incremental SHA-256 in 64 KiB pieces, so memory use stays the same
 * whatever the file's size, and turns the finished digest into text.
 */
#include "core/sha256_file.h"

#include "platform/file.h"

namespace zorvane {

Result<std::string> computeFileHash(const std::string& path) {
  auto file = File::Open(path, File::Mode::kRead);
  if (!file.ok()) return file.error();
  auto hash = Sha256::New();
  if (!hash.ok()) return hash.error();
  char buffer[65536];
  for (;;) {
    auto n = file->Read(buffer, sizeof buffer);
    if (!n.ok()) return n.error();
    // A read of zero bytes ends the file; an empty file still yields a digest.
    if (*n == 0) break;
    if (Error err = (*hash)->Update(std::string_view(buffer, *n))) return err;
  }
  auto digest = (*hash)->Finish();
  if (!digest.ok()) return digest.error();
  return DigestToHex(*digest);
}

std::string DigestToHex(const Sha256::Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : digest) {
    // High half first: 0x3A becomes "3a".
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

}  // namespace zorvane
