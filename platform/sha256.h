#ifndef ZORVANE_PLATFORM_SHA256_H_
#define ZORVANE_PLATFORM_SHA256_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/error.h"

namespace zorvane {

// SHA-256 by the system's provider: CNG on Windows, libcrypto on Linux
// (loaded with the first New there).
class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;

  static Result<std::unique_ptr<Sha256>> New();
  virtual ~Sha256() = default;
  virtual Error Update(std::string_view data) = 0;
  virtual Result<Digest> Finish() = 0;
};

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_SHA256_H_
