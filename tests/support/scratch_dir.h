#ifndef ZORVANE_TESTS_SUPPORT_SCRATCH_DIR_H_
#define ZORVANE_TESTS_SUPPORT_SCRATCH_DIR_H_

#include <string>
#include <string_view>

namespace zorvane {

// A fresh, empty directory for one test, removed with everything in it when
// the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Path(std::string_view name) const;
  // Writes `content` to the file `name` in the directory.
  void WriteFile(std::string_view name, std::string_view content) const;
  std::string ReadFile(std::string_view name) const;
  bool Exists(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace zorvane

#endif  // ZORVANE_TESTS_SUPPORT_SCRATCH_DIR_H_
