#pragma once
// Our WebAssembly runtime: an engine with its settings, modules compiled once and
// instantiated many times (each instance in its own store), a linker, exports, calls.

#include "platform/wasm/types.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace zyr::wasm {

namespace detail {
struct EngineData;
struct ModuleData;
struct StoreData;
struct InstanceData;
struct FuncInst;
struct MemoryInst;
struct TableInst;
struct GlobalInst;
}  // namespace detail

struct Config {
  // Address space set aside up front for each linear memory (at most the memory's
  // declared maximum). A memory that grows past it is moved to a larger reservation.
  uint64_t memory_reservation = uint64_t(4) << 30;
  // Bounds of the guest stack: nested calls, and 64-bit slots for locals and operands.
  uint32_t max_call_depth = 50000;
  uint32_t max_stack_slots = 1u << 21;
  // Instructions (of the translated form) one call from the host may run, the start
  // function's run counting as one call; the call that needs more traps. 0: no bound.
  uint64_t max_instructions_per_call = 0;
  // Largest size a linear memory may reach, in bytes (whole pages): growing past it traps,
  // and a memory that would start larger cannot be made. 0: only the memory's own maximum.
  uint64_t max_memory_bytes = 0;
};

class Engine {
 public:
  // Fails when the settings are unusable (a reservation that is not whole pages, a zero
  // stack bound).
  static std::expected<Engine, Error> create(const Config& config = {});
  const Config& config() const;

 private:
  explicit Engine(std::shared_ptr<detail::EngineData> d) : d_(std::move(d)) {}
  std::shared_ptr<detail::EngineData> d_;
  friend class Module;
  friend class Store;
  friend class Linker;
};

// A validated, translated module. Immutable: share it freely between threads.
class Module {
 public:
  struct ImportInfo {
    std::string module;
    std::string field;
    ExternKind kind;
    FuncType func;  // the declared type of whichever kind it is
    TableType table;
    MemoryType memory;
    GlobalType global;
  };
  struct ExportInfo {
    std::string name;
    ExternKind kind;
  };

  // Decodes, validates and translates a binary module on the calling thread. Text
  // modules are refused.
  static std::expected<Module, Error> compile(const Engine& engine, std::span<const uint8_t> bytes);

  std::vector<ImportInfo> imports() const;
  std::vector<ExportInfo> exports() const;

 private:
  explicit Module(std::shared_ptr<const detail::ModuleData> d) : d_(std::move(d)) {}
  std::shared_ptr<const detail::ModuleData> d_;
  friend class Linker;
  friend class InstancePre;
};

// Owns instances and everything they create. Used by one thread at a time; handles
// (Func, Memory, ...) stay valid while their store lives.
class Store {
 public:
  explicit Store(const Engine& engine);
  ~Store();
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;

 private:
  std::unique_ptr<detail::StoreData> d_;
  friend class Func;
  friend class Memory;
  friend class Table;
  friend class Global;
  friend class InstancePre;
};

// A host function: reads its arguments, writes its results; an error ends the guest call.
using HostFunction = std::function<std::optional<Error>(std::span<const Value> args, std::span<Value> results)>;

class Func {
 public:
  static Func wrap(Store& store, FuncType type, HostFunction fn);
  const FuncType& type() const;
  // Argument types must match the signature exactly.
  std::expected<std::vector<Value>, Error> call(std::span<const Value> args) const;
  // The reference value of this function (a funcref).
  Value ref() const;
  bool operator==(const Func& o) const { return p_ == o.p_; }

  explicit Func(detail::FuncInst* p) : p_(p) {}
  detail::FuncInst* raw() const { return p_; }

 private:
  detail::FuncInst* p_;
};

class Memory {
 public:
  static std::expected<Memory, Error> create(Store& store, MemoryType type);
  MemoryType type() const;
  uint64_t data_size() const;  // bytes
  uint32_t pages() const;
  // Bounds-checked copies between guest memory and the host.
  std::expected<void, Error> read(uint64_t offset, std::span<uint8_t> out) const;
  std::expected<void, Error> write(uint64_t offset, std::span<const uint8_t> in) const;

  explicit Memory(detail::MemoryInst* p) : p_(p) {}
  detail::MemoryInst* raw() const { return p_; }

 private:
  detail::MemoryInst* p_;
};

class Table {
 public:
  static std::expected<Table, Error> create(Store& store, TableType type, Value init);
  TableType type() const;
  uint32_t size() const;
  std::optional<Value> get(uint32_t index) const;

  explicit Table(detail::TableInst* p) : p_(p) {}
  detail::TableInst* raw() const { return p_; }

 private:
  detail::TableInst* p_;
};

class Global {
 public:
  static Global create(Store& store, GlobalType type, Value value);
  GlobalType type() const;
  Value get() const;

  explicit Global(detail::GlobalInst* p) : p_(p) {}
  detail::GlobalInst* raw() const { return p_; }

 private:
  detail::GlobalInst* p_;
};

// Something an instance exports or a linker defines.
class Extern {
 public:
  Extern(Func f) : kind_(ExternKind::Func), p_(f.raw()) {}
  Extern(Memory m) : kind_(ExternKind::Memory), p_(m.raw()) {}
  Extern(Table t) : kind_(ExternKind::Table), p_(t.raw()) {}
  Extern(Global g) : kind_(ExternKind::Global), p_(g.raw()) {}

  ExternKind kind() const { return kind_; }
  std::optional<Func> func() const;
  std::optional<Memory> memory() const;
  std::optional<Table> table() const;
  std::optional<Global> global() const;
  detail::StoreData* store() const;

 private:
  ExternKind kind_;
  void* p_;
};

template <class Sig>
class TypedFunc;

namespace detail {
template <class T>
constexpr ValType val_type_of() {
  if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t>) return ValType::I32;
  else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) return ValType::I64;
  else if constexpr (std::is_same_v<T, float>) return ValType::F32;
  else {
    static_assert(std::is_same_v<T, double>, "typed functions take i32, i64, f32 and f64 values");
    return ValType::F64;
  }
}
template <class T>
uint64_t to_slot(T v) {
  if constexpr (sizeof(T) == 4) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
  } else {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
  }
}
template <class T>
T from_slot(uint64_t s) {
  T v;
  if constexpr (sizeof(T) == 4) {
    uint32_t b = uint32_t(s);
    std::memcpy(&v, &b, 4);
  } else {
    std::memcpy(&v, &s, 8);
  }
  return v;
}
// Runs `f`; `slots` holds the arguments and receives the results.
std::optional<Error> call_slots(FuncInst* f, const std::string& name, uint64_t* slots);
std::optional<Error> check_signature(FuncInst* f, const std::string& name, const FuncType& want);
}  // namespace detail

// An exported function with a signature fixed at lookup.
template <class R, class... A>
class TypedFunc<R(A...)> {
 public:
  static FuncType signature() {
    FuncType t;
    t.params = {detail::val_type_of<A>()...};
    if constexpr (!std::is_void_v<R>) t.results = {detail::val_type_of<R>()};
    return t;
  }

  std::expected<R, Error> call(A... args) const {
    constexpr size_t n = std::max<size_t>(sizeof...(A), std::is_void_v<R> ? 0 : 1);
    std::array<uint64_t, (n == 0 ? 1 : n)> slots{};
    size_t i = 0;
    ((slots[i++] = detail::to_slot(args)), ...);
    (void)i;
    if (auto err = detail::call_slots(f_.raw(), name_, slots.data())) return std::unexpected(std::move(*err));
    if constexpr (std::is_void_v<R>) {
      return {};
    } else {
      return detail::from_slot<R>(slots[0]);
    }
  }

  const Func& func() const { return f_; }

 private:
  TypedFunc(Func f, std::string name) : f_(f), name_(std::move(name)) {}
  Func f_;
  std::string name_;
  friend class Instance;
};

class Instance {
 public:
  std::optional<Extern> get_export(std::string_view name) const;
  std::optional<Func> get_func(std::string_view name) const;
  std::optional<Memory> get_memory(std::string_view name) const;
  std::optional<Table> get_table(std::string_view name) const;
  std::optional<Global> get_global(std::string_view name) const;
  const std::vector<std::pair<std::string, Extern>>& exports() const;

  // The exported function `name` if its signature is exactly `Sig`.
  template <class Sig>
  std::expected<TypedFunc<Sig>, Error> get_typed_func(std::string_view name) const {
    auto f = lookup_func(name);
    if (!f) return std::unexpected(std::move(f.error()));
    if (auto err = detail::check_signature(f->raw(), std::string(name), TypedFunc<Sig>::signature()))
      return std::unexpected(std::move(*err));
    return TypedFunc<Sig>(*f, std::string(name));
  }

  explicit Instance(detail::InstanceData* p) : p_(p) {}

 private:
  std::expected<Func, Error> lookup_func(std::string_view name) const;
  detail::InstanceData* p_;
};

// A module with its imports resolved, ready to be instantiated in any number of stores,
// from any number of threads at once.
class InstancePre {
 public:
  std::expected<Instance, Error> instantiate(Store& store) const;

 private:
  InstancePre(Module m, std::vector<Extern> imports) : module_(std::move(m)), imports_(std::move(imports)) {}
  Module module_;
  std::vector<Extern> imports_;
  friend class Linker;
};

// Resolves imports by module and field name against its definitions.
class Linker {
 public:
  explicit Linker(const Engine& engine);
  // Refuses a second definition of the same name.
  std::expected<void, Error> define(std::string_view module, std::string_view field, Extern item);
  // Defines every export of `instance` under `module`.
  std::expected<void, Error> define_instance(std::string_view module, const Instance& instance);
  // Resolves the imports in declaration order; the first that cannot be resolved ends it.
  std::expected<InstancePre, Error> instantiate_pre(const Module& module) const;
  std::expected<Instance, Error> instantiate(Store& store, const Module& module) const;

 private:
  std::shared_ptr<detail::EngineData> engine_;
  std::vector<std::pair<std::pair<std::string, std::string>, Extern>> defs_;
};

}  // namespace zyr::wasm
