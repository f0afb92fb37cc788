#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/system.h"

#if defined(_WIN32)
#include "platform/win/win_util.h"
#endif

namespace zorvane {
namespace {

#if defined(_WIN32)
// Removes `dir` (an extended-length path) and everything in it, as far as
// it can.
void RemoveTree(const std::wstring& dir) {
  WIN32_FIND_DATAW entry;
  HANDLE find = ::FindFirstFileW((dir + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = dir + L"\\" + name;
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
          (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        RemoveTree(path);
      } else {
        ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(path.c_str());
      }
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(dir.c_str());
}
#endif

}  // namespace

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
  name += '-';
  name += std::to_string(CurrentProcessId());
  name += '-';
  // Process ids come round again (under Wine within one run), and a
  // directory left by a killed test may still be there: a name is taken
  // only when this process makes the directory itself.
  const std::filesystem::path temp = std::filesystem::temp_directory_path();
  std::filesystem::path dir;
  do {
    dir = temp / (name + std::to_string(counter++));
  } while (!std::filesystem::create_directory(dir));
  path_ = dir.string();
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
#if defined(_WIN32)
  // Some tests build paths past the classic 260-character limit inside the
  // directory, which only the extended-length form reaches.
  std::wstring extended = L"\\\\?\\" + Widen(path_);
  for (wchar_t& c : extended) {
    if (c == L'/') c = L'\\';
  }
  RemoveTree(extended);
#else
  std::filesystem::remove_all(path_, ec);
#endif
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
