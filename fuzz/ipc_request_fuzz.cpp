// Feeds arbitrary bytes to the pipe's request decoder, as one line, and
// checks what holds for every line: a decoded request encodes to one line
// that decodes to the same request.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/ipc/ipc_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto decoded = zorvane::DecodeIPCMessage(line);
  if (!decoded.ok()) return 0;
  std::string encoded = zorvane::EncodeIPCMessage(*decoded);
  if (encoded.empty() || encoded.back() != '\n' ||
      encoded.find('\n') != encoded.size() - 1) {
    std::abort();  // a reply must be exactly one line
  }
  auto again = zorvane::DecodeIPCMessage(encoded);
  if (!again.ok() || !(*again == *decoded)) std::abort();
  return 0;
}
