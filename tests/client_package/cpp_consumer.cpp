// cpp-consumer PIPE: connects once to PIPE, with the C++ interface, and
// prints "connect: ok" or "connect: not found|other: message". Exits 0 when
// connected, 3 when nobody listens, 1 otherwise.
#include <chrono>
#include <iostream>

#include "client/command_client.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: cpp-consumer PIPE\n";
    return 100;
  }
  zorvane::ClientOptions options;
  options.pipe_name = argv[1];
  options.version = "1.0.0";
  zorvane::CommandClient client(options, zorvane::RealClock());
  zorvane::Error err = client.Connect(nullptr, std::chrono::milliseconds(0));
  if (!err) {
    std::cout << "connect: ok\n";
    return 0;
  }
  const bool absent = err.Is(zorvane::ErrorKind::kNotFound);
  std::cout << "connect: " << (absent ? "not found" : "other") << ": "
            << err.message() << "\n";
  return absent ? 3 : 1;
}
