#pragma once
// Test helpers: reading files and finding the source and build trees.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zyr::wasm::testing {

std::vector<uint8_t> read_file(const std::filesystem::path& path);

// $ZYR_SOURCE_DIR and $ZYR_BINARY_DIR as the test runner sets them (the build tree the
// test was built in when the latter is unset).
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

// The folder of the WebAssembly core test scripts kept in the source tree.
std::filesystem::path testsuite_dir();

}  // namespace zyr::wasm::testing
