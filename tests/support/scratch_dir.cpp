#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/system.h"

namespace zorvane {

ScratchDir::ScratchDir() {
  static std::atomic<int> counter{0};
  const testing::TestInfo* info =
      testing::UnitTest::GetInstance()->current_test_info();
  std::string name = "zv-";
  if (info != nullptr) {
    name += std::string(info->test_suite_name()) + "-" + info->name();
  }
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
  }
  name += "-" + std::to_string(CurrentProcessId()) + "-" +
          std::to_string(counter++);
  std::filesystem::path dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  path_ = dir.string();
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::Path(std::string_view name) const {
  return (std::filesystem::path(path_) / std::string(name)).string();
}

void ScratchDir::WriteFile(std::string_view name,
                           std::string_view content) const {
  std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ScratchDir::ReadFile(std::string_view name) const {
  std::ifstream in(Path(name), std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool ScratchDir::Exists(std::string_view name) const {
  return std::filesystem::exists(Path(name));
}

}  // namespace zorvane
