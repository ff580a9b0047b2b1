#pragma once
// The decoded form of a binary module (everything but the function bodies' code) and
// the error that decoding and validation throw internally.

#include "platform/wasm/types.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace zyr::wasm::detail {

// Thrown inside the compiler; the public entry points turn it into an Error.
struct CompileError {
  enum class Kind { Malformed, Invalid };
  Kind kind;
  std::string message;
  size_t offset;
  std::optional<uint32_t> function;  // defined-function index, for body errors
};

[[noreturn]] void malformed(size_t offset, std::string message);
[[noreturn]] void invalid(size_t offset, std::string message);

// A constant expression: one value instruction (plus `end`).
struct ConstExpr {
  enum class Kind : uint8_t { Value, RefNull, RefFunc, GlobalGet };
  Kind kind = Kind::Value;
  ValType type = ValType::I32;
  uint64_t bits = 0;    // Value
  uint32_t index = 0;   // RefFunc: function, GlobalGet: global
};

struct Import {
  std::string module;
  std::string field;
  ExternKind kind = ExternKind::Func;
  uint32_t func_type = 0;
  TableType table;
  MemoryType memory;
  GlobalType global;
};

struct Export {
  std::string name;
  ExternKind kind = ExternKind::Func;
  uint32_t index = 0;
};

enum class SegmentMode : uint8_t { Active, Passive, Declarative };

struct ElemSegment {
  SegmentMode mode = SegmentMode::Passive;
  ValType type = ValType::FuncRef;
  uint32_t table = 0;
  ConstExpr offset;
  std::vector<ConstExpr> items;
};

struct DataSegment {
  SegmentMode mode = SegmentMode::Passive;
  uint32_t memory = 0;
  ConstExpr offset;
  std::vector<uint8_t> bytes;
};

struct FuncBody {
  size_t offset = 0;  // of the body's first byte (local declarations) in the input
  size_t size = 0;
};

struct ModuleDesc {
  std::vector<FuncType> types;
  std::vector<Import> imports;
  // Index spaces: imported entities first, then the module's own.
  std::vector<uint32_t> funcs;  // type index per function
  std::vector<TableType> tables;
  std::vector<MemoryType> memories;
  std::vector<GlobalType> globals;
  uint32_t imported_funcs = 0, imported_tables = 0, imported_memories = 0, imported_globals = 0;
  std::vector<ConstExpr> global_inits;  // for the module's own globals
  std::vector<Export> exports;
  std::optional<uint32_t> start;
  std::vector<ElemSegment> elems;
  std::vector<DataSegment> datas;
  std::optional<uint32_t> data_count;
  std::vector<FuncBody> bodies;  // one per own function
  // Functions that `ref.func` may name inside bodies (exports, segments, globals).
  std::vector<bool> declared_refs;
};

// Decodes and validates everything outside the function bodies; the bodies are left
// as byte ranges of `bytes` for the compiler.
ModuleDesc decode_module(std::span<const uint8_t> bytes);

// LEB128 and fixed-width reading with the binary format's malformedness rules.
class Reader {
 public:
  Reader(std::span<const uint8_t> all, size_t begin, size_t end) : all_(all), pos_(begin), end_(end) {}
  size_t pos() const { return pos_; }
  size_t end() const { return end_; }
  bool at_end() const { return pos_ >= end_; }
  uint8_t u8();
  uint8_t peek();
  uint32_t u32();
  int32_t s32();
  int64_t s33();
  int64_t s64();
  uint32_t fixed32();
  uint64_t fixed64();
  std::span<const uint8_t> bytes(size_t n);
  std::string name();
  [[noreturn]] void fail(std::string message) const { malformed(pos_, std::move(message)); }

 private:
  std::span<const uint8_t> all_;
  size_t pos_;
  size_t end_;
};

ValType read_val_type(Reader& r);
ValType read_ref_type(Reader& r);
bool is_valid_utf8(std::span<const uint8_t> s);

}  // namespace zyr::wasm::detail
