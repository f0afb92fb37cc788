#ifndef ZORVANE_CORE_SHA256_FILE_H_
#define ZORVANE_CORE_SHA256_FILE_H_

#include <string>

#include "platform/error.h"
#include "platform/sha256.h"

namespace zorvane {

// The SHA-256 of the file's whole content as 64 lower-case hexadecimal
// digits. Errors of the open ("open PATH: ...") and the reads are returned.
Result<std::string> computeFileHash(const std::string& path);

// A digest as 64 lower-case hexadecimal digits, the form computeFileHash
// returns.
std::string DigestToHex(const Sha256::Digest& digest);

}  // namespace zorvane

#endif  // ZORVANE_CORE_SHA256_FILE_H_
