#pragma once
// Value types, signatures, limits, runtime values and the error type of the
// WebAssembly runtime: what both the runtime and its users speak.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyr::wasm {

// Encoded as in the binary format.
enum class ValType : uint8_t {
  I32 = 0x7F,
  I64 = 0x7E,
  F32 = 0x7D,
  F64 = 0x7C,
  FuncRef = 0x70,
  ExternRef = 0x6F,
};

std::string_view val_type_name(ValType type);
inline bool is_ref(ValType t) { return t == ValType::FuncRef || t == ValType::ExternRef; }

struct FuncType {
  std::vector<ValType> params;
  std::vector<ValType> results;
  bool operator==(const FuncType&) const = default;
  // "(i32, i32) -> (i32)".
  std::string to_string() const;
};

struct Limits {
  uint32_t min = 0;
  std::optional<uint32_t> max;
  bool operator==(const Limits&) const = default;
};

struct TableType {
  ValType element = ValType::FuncRef;
  Limits limits;
};

struct MemoryType {
  Limits limits;  // in pages of 64 KiB
};

struct GlobalType {
  ValType type = ValType::I32;
  bool is_mutable = false;
  bool operator==(const GlobalType&) const = default;
};

enum class ExternKind : uint8_t { Func = 0, Table = 1, Memory = 2, Global = 3 };
std::string_view extern_kind_name(ExternKind kind);

inline constexpr uint64_t kPageSize = 65536;

// A runtime value. Floats travel as their bit patterns so that NaN payloads survive.
// A reference is 0 when null; a non-null externref carries the host's nonzero token, a
// funcref refers to a function of the store it came from.
struct Value {
  ValType type = ValType::I32;
  uint64_t bits = 0;

  static Value i32(int32_t v) { return {ValType::I32, uint32_t(v)}; }
  static Value i64(int64_t v) { return {ValType::I64, uint64_t(v)}; }
  static Value f32_bits(uint32_t b) { return {ValType::F32, b}; }
  static Value f64_bits(uint64_t b) { return {ValType::F64, b}; }
  static Value f32(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return f32_bits(b);
  }
  static Value f64(double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return f64_bits(b);
  }
  static Value externref(uint64_t token) { return {ValType::ExternRef, token}; }
  static Value null_ref(ValType t) { return {t, 0}; }

  int32_t as_i32() const { return int32_t(uint32_t(bits)); }
  int64_t as_i64() const { return int64_t(bits); }
  float as_f32() const {
    uint32_t b = uint32_t(bits);
    float f;
    std::memcpy(&f, &b, 4);
    return f;
  }
  double as_f64() const {
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
  bool is_null() const { return bits == 0; }
};

// Why execution stopped abnormally.
enum class Trap : uint8_t {
  Unreachable,
  MemoryOutOfBounds,
  TableOutOfBounds,
  UndefinedElement,
  UninitializedElement,
  IndirectCallTypeMismatch,
  IntegerDivideByZero,
  IntegerOverflow,
  InvalidConversion,
  CallStackExhausted,
  HostError,
  InstructionBudgetExhausted,
  MemoryLimitExceeded,
};

// The conventional short text of a trap, e.g. "integer divide by zero".
std::string_view trap_message(Trap trap);

// Every failure of the runtime: a message and the chain of its causes, outermost first.
// `trap` is set when guest execution trapped.
struct Error {
  std::string message;
  std::vector<std::string> causes;
  std::optional<Trap> trap;

  // The message followed by each cause, each preceded by ": ".
  std::string text() const;
};

}  // namespace zyr::wasm
