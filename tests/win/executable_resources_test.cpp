// What Windows shows of the shipped executables: the version resource in
// their properties, and the manifest it reads before they start (no
// elevation asked for, the supported systems, paths past MAX_PATH).

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging/core_events.h"
#include "core/version.h"
#include "platform/win/win_util.h"

namespace zorvane {
namespace {

using ::testing::HasSubstr;

// Reads the shipped binaries from disk, without running them, and compares the resources embedded
// in them with what the sources say. One test walks the table of executables, loads each version
// block into a buffer that the string lookups share, and then searches the manifest as text. The
// other opens the Core alone and formats one message per event. The helpers return an empty or
// error string instead of failing, so a missing resource surfaces as a mismatch in the calling
// test.
struct Executable {
  const char* path;
  const char* name;
  const char* description;
};

const Executable kExecutables[] = {
    {ZV_CORE_EXE, "zorvane-core", "Zorvane Command Core"},
    {ZV_CTL_EXE, "zorvane-ctl", "Zorvane Core control tool"},
};

// One string of the US English block; "" when it is missing.
std::string VersionString(const std::vector<BYTE>& info, const char* key) {
  // The block name is language 0409 followed by code page 04B0 (1200, Unicode) in hex. Strings
  // stored under any other pair are not found.
  std::wstring query =
      L"\\StringFileInfo\\040904B0\\" + Widen(std::string(key));
  wchar_t* value = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(info.data(), query.c_str(),
                        reinterpret_cast<void**>(&value), &length) ||
      length == 0) {
    return "";
  }
  // The length counts the terminating null: "1.4.2" comes back as 6, and 5 characters are kept.
  // The zero check above keeps this unsigned subtraction from wrapping around.
  return Narrow(std::wstring(value, length - 1));
}

std::string Manifest(const std::string& path) {
  // Mapped as data, the executable runs no code and loads none of its imports.
  HMODULE module = ::LoadLibraryExW(
      Widen(path).c_str(), nullptr,
      LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return "";
  std::string text;
  // An executable's own manifest has resource ID 1.
  HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1),
                                MAKEINTRESOURCEW(24));  // RT_MANIFEST
  if (found != nullptr) {
    HGLOBAL loaded = ::LoadResource(module, found);
    const char* data = static_cast<const char*>(::LockResource(loaded));
    // The resource is not null-terminated, so its size bounds the copy. The copy must come before
    // FreeLibrary, which unmaps the data.
    if (data != nullptr) text.assign(data, ::SizeofResource(module, found));
  }
  ::FreeLibrary(module);
  return text;
}

TEST(ExecutableResourcesTest, EachExecutableCarriesItsVersionAndManifest) {
  for (const Executable& e : kExecutables) {
    SCOPED_TRACE(e.name);
    const std::wstring path = Widen(e.path);
    DWORD ignored = 0;
    DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << ::GetLastError();
    std::vector<BYTE> info(size);
    ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\",
                                 reinterpret_cast<void**>(&fixed), &length));
    // Each half packs two 16-bit numbers: 1.4.2 is 0x00010004 and 0x00020000. The lowest word, the
    // fourth number, is left out because kVersion has three parts.
    const std::string numbers =
        std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
        std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
        std::to_string(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(numbers, kVersion);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    EXPECT_EQ(VersionString(info, "CompanyName"), "Zorvane");
    EXPECT_EQ(VersionString(info, "ProductName"), "Zorvane Core");
    EXPECT_EQ(VersionString(info, "FileDescription"), e.description);
    EXPECT_EQ(VersionString(info, "FileVersion"), kVersion);
    EXPECT_EQ(VersionString(info, "ProductVersion"), kVersion);
    EXPECT_EQ(VersionString(info, "OriginalFilename"),
              std::string(e.name) + ".exe");

    const std::string manifest = Manifest(e.path);
    EXPECT_THAT(manifest, HasSubstr("level=\"asInvoker\""));
    // This is a text match, so the ws2 prefix has to be spelled the same way in the embedded
    // manifest.
    EXPECT_THAT(manifest, HasSubstr("<ws2:longPathAware>true</"));
    // Windows 10 and 11.
    EXPECT_THAT(manifest, HasSubstr("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"));
  }
}

// The Event Viewer shows each event the Core reports with the text of the
// Core's own message table (the event source's EventMessageFile), with the
// log line in place of %1.
std::string EventText(HMODULE module, CoreEvent event) {
  const wchar_t* detail = L"the log line";
  // With the argument-array flag, FormatMessage reads this array instead of a va_list, hence the
  // cast below. It holds one element, so a message may refer to %1 only.
  DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(detail)};
  wchar_t* text = nullptr;
  // The enum value itself is the message ID, so the two must stay equal. With a buffer allocated
  // by the system, the text parameter takes the address of the pointer, and LocalFree releases it.
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
          FORMAT_MESSAGE_ARGUMENT_ARRAY,
      module, static_cast<DWORD>(event),
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&text), 0, reinterpret_cast<va_list*>(args));
  if (n == 0) return "error " + std::to_string(::GetLastError());
  // Unlike the version query's length, n does not count the terminating null.
  std::string result = Narrow(std::wstring(text, n));
  ::LocalFree(text);
  return result;
}

TEST(ExecutableResourcesTest, TheCoreCarriesTheTextOfEachOfItsEvents) {
  HMODULE module = ::LoadLibraryExW(
      Widen(ZV_CORE_EXE).c_str(), nullptr,
      LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  // Stops here because FormatMessage, given a null module, would search the test program's own
  // message table.
  ASSERT_NE(module, nullptr) << ::GetLastError();
  const struct {
    CoreEvent event;
    const char* headline;
  } kEvents[] = {
      {CoreEvent::kStarted, "Zorvane Core started."},
      {CoreEvent::kStopped, "Zorvane Core stopped."},
      {CoreEvent::kDistress,
       "Zorvane Core raised the distress flag: the Command keeps crashing."},
      {CoreEvent::kGaveUp, "Zorvane Core gave up restarting the Command."},
      {CoreEvent::kUpdateKept, "Zorvane Core kept an update of the Command."},
      {CoreEvent::kUpdateRolledBack,
       "Zorvane Core rolled an update of the Command back."},
      {CoreEvent::kSelfUpdate,
       "Zorvane Core replaced itself and asks the service manager for a "
       "restart."},
      {CoreEvent::kSelfUpdateFailed,
       "Zorvane Core could not replace itself and goes on supervising."},
      {CoreEvent::kUpdateFailed,
       "Zorvane Core could not keep an update of the Command and had no "
       "previous build to go back to."},
  };
  for (const auto& e : kEvents) {
    EXPECT_EQ(EventText(module, e.event),
              std::string(e.headline) + "\r\n\r\nthe log line\r\n");
  }
  ::FreeLibrary(module);
}

}  // namespace
}  // namespace zorvane
