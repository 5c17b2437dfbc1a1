// Whole files read by tests, as text or as bytes. A test reads a file it expects to be there: a
// file that is missing or cannot be read fails the test, which goes on with an empty result.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "base/file.h"

namespace yarvo::support {

template <typename Buffer>
Buffer read_whole_file(const std::filesystem::path& path) {
  auto content = base::read_file<Buffer>(path, std::numeric_limits<uintmax_t>::max());
  if (!content) {
    ADD_FAILURE() << "cannot read " << path << ": " << content.error().message();
    return {};
  }
  if (!*content) {
    ADD_FAILURE() << "no file " << path;
    return {};
  }
  return std::move(**content);
}

inline std::string read_text(const std::filesystem::path& path) {
  return read_whole_file<std::string>(path);
}

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  return read_whole_file<std::vector<uint8_t>>(path);
}

}  // namespace yarvo::support
