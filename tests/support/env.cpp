/*
 * Reads and overrides environment variables and makes throwaway folders for tests. ScopedEnv::set
 * stores the present value, or nullopt for an unset name, before each change, and restore pops
 * those entries until none are left. TempDir deletes its folder on destruction and ignores errors
 * there, since a destructor must not throw.
 */
#include "support/env.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace sdtest {
namespace fs = std::filesystem;

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

ScopedEnv::~ScopedEnv() {
  restore();
}

void ScopedEnv::restore() {
  // Latest first, so a name set twice ends with its first old value.
  while (!saved_.empty()) {
    auto [name, value] = std::move(saved_.back());
    saved_.pop_back();
    if (value) {
      setEnv(name, *value);
    } else {
      unsetEnv(name);
    }
  }
}

void ScopedEnv::set(const std::string& name, std::optional<std::string> value) {
  saved_.emplace_back(name, getEnv(name));
  if (value) {
    setEnv(name, *value);
  } else {
    unsetEnv(name);
  }
}

TempDir::TempDir(const std::string& prefix) {
  std::random_device seed;
  std::mt19937_64 gen(seed());
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = base / (prefix + "." + std::to_string(gen() % 1000000000ULL));
    std::error_code ec;
    // False also means that the name is taken, so a clash just draws another number; only 100
    // failures in a row throw.
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder under " + base.string());
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  std::ofstream(path_ / name, std::ios::binary) << content;
}

}  // namespace sdtest
