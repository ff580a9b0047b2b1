// Names and texts of the runtime's value types, signatures, traps and errors.

#include "platform/wasm/types.hpp"

namespace zyr::wasm {

// Gives the text-format spelling of each value type, a string literal that stays valid for the
// life of the program.
std::string_view val_type_name(ValType type) {
  switch (type) {
    case ValType::I32: return "i32";
    case ValType::I64: return "i64";
    case ValType::F32: return "f32";
    case ValType::F64: return "f64";
    case ValType::FuncRef: return "funcref";
    case ValType::ExternRef: return "externref";
  }
  // Reached only when a ValType holds a byte other than the six enumerators, which the uint8_t
  // underlying type allows.
  return "?";
}

std::string FuncType::to_string() const {
  // Formats a type list as a parenthesised, comma-separated tuple; an empty list gives "()", so a
  // function with no params or results prints "() -> ()".
  auto list = [](const std::vector<ValType>& v) {
    std::string s = "(";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) s += ", ";
      s += val_type_name(v[i]);
    }
    return s + ")";
  };
  return list(params) + " -> " + list(results);
}

std::string_view extern_kind_name(ExternKind kind) {
  switch (kind) {
    case ExternKind::Func: return "function";
    case ExternKind::Table: return "table";
    case ExternKind::Memory: return "memory";
    case ExternKind::Global: return "global";
  }
  return "?";
}

// The last three traps come from the host side or from the Config bounds max_instructions_per_call
// and max_memory_bytes, not from a guest instruction.
std::string_view trap_message(Trap trap) {
  switch (trap) {
    case Trap::Unreachable: return "unreachable";
    case Trap::MemoryOutOfBounds: return "out of bounds memory access";
    case Trap::TableOutOfBounds: return "out of bounds table access";
    case Trap::UndefinedElement: return "undefined element";
    case Trap::UninitializedElement: return "uninitialized element";
    case Trap::IndirectCallTypeMismatch: return "indirect call type mismatch";
    case Trap::IntegerDivideByZero: return "integer divide by zero";
    case Trap::IntegerOverflow: return "integer overflow";
    case Trap::InvalidConversion: return "invalid conversion to integer";
    case Trap::CallStackExhausted: return "call stack exhausted";
    case Trap::HostError: return "host function failed";
    case Trap::InstructionBudgetExhausted: return "instruction budget of the call exhausted";
    case Trap::MemoryLimitExceeded: return "linear memory would grow past its limit";
  }
  return "?";
}

std::string Error::text() const {
  std::string s = message;
  // Causes follow outermost first; for example, message "instantiate" with causes "import env.f"
  // and "type mismatch" gives "instantiate: import env.f: type mismatch", and with no causes the
  // message stands alone.
  for (const auto& c : causes) {
    s += ": ";
    s += c;
  }
  return s;
}

}  // namespace zyr::wasm
