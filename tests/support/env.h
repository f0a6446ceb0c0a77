#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The process environment and temporary folders for tests, the same on
// every system. On Windows a variable cannot hold an empty value: setting
// one to "" removes it, which the configuration treats alike (only set,
// non-empty variables count).
namespace sdtest {

void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);
std::optional<std::string> getEnv(const std::string& name);

// Sets (or unsets, with nullopt) variables for one scope; the old values
// come back at its end, in reverse order.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, std::optional<std::string> value);
  // Puts the old values back now (the destructor then has nothing to do).
  void restore();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A new folder under the system's temporary folder, removed with
// everything in it. Throws std::runtime_error when none can be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "sdtest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to the file `name` in the folder.
  void write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace sdtest
