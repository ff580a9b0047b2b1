#pragma once
// Test helper: turns WebAssembly text into a binary module with wabt's wat2wasm.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zyr::wasm::testing {

// Throws when wat2wasm refuses the text. `flags` are extra wat2wasm options (features).
std::vector<uint8_t> wat(std::string_view text, std::string_view flags = {});

}  // namespace zyr::wasm::testing
