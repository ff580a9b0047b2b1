// Engine, module compilation, stores and their objects, linking and instantiation,
// export lookup and calls: the public face of the runtime.

#include "platform/wasm/store.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zyr::wasm {
namespace detail {

// Builds a key of one character per parameter type, a '|' separator, then one character per result
// type, so a signature with no parameters or results keys as just "|". Equal keys map to one id.
// Ids are handed out densely from 0 in first-seen order. The key is built before the lock is
// taken, and the mutex guards both `ids` and `types`.
uint32_t EngineData::intern(const FuncType& t) {
  std::string key;
  key.reserve(t.params.size() + t.results.size() + 1);
  for (ValType v : t.params) key.push_back(char(v));
  key.push_back('|');
  for (ValType v : t.results) key.push_back(char(v));
  std::lock_guard lock(mu);
  // The new id is the current count of `types`. When the key is already present, emplace keeps the
  // old id and `t` is not stored again. Because `types` is a deque, entries stored earlier keep
  // their addresses as it grows.
  auto [it, inserted] = ids.emplace(std::move(key), uint32_t(types.size()));
  if (inserted) types.push_back(t);
  return it->second;
}

// Wraps the raw slot bits into typed Values, calls the host callback, and turns any thrown
// exception into an Error. Results start as zero bits of their declared types. On failure the
// error is parked in `st.host_error`, and `slots` is left as it was.
bool call_host(StoreData& st, FuncInst* f, uint64_t* slots) {
  const FuncType& t = f->type;
  std::vector<Value> args(t.params.size());
  for (size_t i = 0; i < args.size(); ++i) args[i] = Value{t.params[i], slots[i]};
  std::vector<Value> results(t.results.size());
  for (size_t i = 0; i < results.size(); ++i) results[i] = Value{t.results[i], 0};
  std::optional<Error> err;
  try {
    err = f->host(args, results);
  } catch (const std::exception& e) {
    // The exception's what() text becomes the single cause. A non-standard exception gets no cause
    // at all.
    err = Error{"host function threw an exception", {e.what()}, std::nullopt};
  } catch (...) {
    err = Error{"host function threw an exception", {}, std::nullopt};
  }
  if (err) {
    st.host_error = std::move(err);
    return false;
  }
  // Results overwrite the argument slots from slot 0 upward, so `slots` must hold max(params,
  // results) entries.
  for (size_t i = 0; i < results.size(); ++i) slots[i] = results[i].bits;
  return true;
}

// Clears the previous call's trap location and host error first, so a new failure never reports
// stale ones. `running` marks a guest call in progress. A host function that re-enters here while
// a guest call is running is refused with HostError rather than reusing the one guest stack.
std::optional<Trap> invoke(StoreData& st, FuncInst* f, uint64_t* slots) {
  st.host_error.reset();
  st.trap_pc = nullptr;
  st.trap_inst = nullptr;
  if (st.running) {
    st.host_error = Error{"a host function may not call back into the guest", {}, std::nullopt};
    return Trap::HostError;
  }
  // A function without compiled code is a host function. It is called directly, with no guest
  // stack and no instruction budget.
  if (!f->code) {
    if (!call_host(st, f, slots)) return Trap::HostError;
    return std::nullopt;
  }
  // The guest stack is mapped lazily on the first guest call. If mapping fails, the failure is
  // reported as a host error.
  if (auto err = st.ensure_stack()) {
    st.host_error = std::move(err);
    return Trap::HostError;
  }
  // A bound of 0 means unbounded. Larger bounds are clamped into int64_t, so a bound of 2^63 + 5
  // becomes INT64_MAX.
  uint64_t budget = st.engine->config.max_instructions_per_call;
#ifdef ZYR_WASM_FUZZING
  if (budget == 0) budget = kFuzzBudget;
#endif
  // No bound is a budget no call can spend (centuries of running).
  st.budget = budget == 0 ? INT64_MAX : int64_t(std::min<uint64_t>(budget, INT64_MAX));
  size_t np = f->type.params.size(), nr = f->type.results.size();
  // Arguments are copied to the very bottom of the guest stack, so each top-level call starts its
  // frame at `st.stack`.
  uint64_t* fp = st.stack;
  std::copy(slots, slots + np, fp);
  st.running = true;
  // `running` is cleared again on return, so the next call from the host is allowed.
  std::optional<Trap> trap = execute(&st, f->inst, f->code, fp);
  st.running = false;
  // Results are read back from the frame only when there was no trap. After a trap, `slots` still
  // holds the arguments.
  if (!trap) std::copy(fp, fp + nr, slots);
  return trap;
}

// Maps a trapping pc back to a defined-function index. The pc must point inside this instance's
// module code. The offset is counted in uint32_t units and matched by a linear scan. For example,
// a function with code_offset 10 and code_size 5 covers offsets 10 through 14.
std::optional<uint32_t> function_at(const InstanceData* inst, const uint32_t* pc) {
  if (!inst || !pc) return std::nullopt;
  const auto& code = inst->module->code;
  if (pc < code.code.data() || pc >= code.code.data() + code.code.size()) return std::nullopt;
  uint32_t off = uint32_t(pc - code.code.data());
  for (const auto& f : code.funcs)
    if (off >= f.code_offset && off < f.code_offset + f.code_size) return f.index;
  return std::nullopt;
}

namespace {

// Describes a trap as an Error whose message names `what`. For a host failure, the causes are the
// host error's message followed by its own causes. Otherwise the message adds the trapping
// function when `function_at` can locate it, and the single cause is the trap text.
Error trap_error(StoreData& st, Trap trap, std::string_view what) {
  Error e;
  e.trap = trap;
  // A HostError trap with no stored host error falls through to the generic wording below.
  if (trap == Trap::HostError && st.host_error) {
    e.message = fmt::format("error while executing {}", what);
    e.causes.push_back(st.host_error->message);
    for (auto& c : st.host_error->causes) e.causes.push_back(c);
    return e;
  }
  if (auto f = function_at(st.trap_inst, st.trap_pc)) {
    e.message = fmt::format("error while executing {} (trap in function {})", what, *f);
  } else {
    e.message = fmt::format("error while executing {}", what);
  }
  e.causes.push_back(fmt::format("wasm trap: {}", trap_message(trap)));
  return e;
}

// Malformed input is reported as a parse failure, and every other kind as a validation failure.
// The byte offset is printed in hex, preceded by the function when the error names one.
Error compile_error(const CompileError& ce) {
  Error e;
  e.message = ce.kind == CompileError::Kind::Malformed ? "failed to parse the WebAssembly module"
                                                       : "failed to validate the WebAssembly module";
  if (ce.function) e.causes.push_back(fmt::format("in function {}", *ce.function));
  e.causes.push_back(fmt::format("{} (at offset {:#x})", ce.message, ce.offset));
  return e;
}

std::string limits_text(const Limits& l) {
  // Prints "min..max", or "min.." when there is no maximum. For example, 1..10 or 1.. .
  return l.max ? fmt::format("{}..{}", l.min, *l.max) : fmt::format("{}..", l.min);
}

// Whether `have` (current size and maximum) satisfies the import's `want`.
bool limits_match(const Limits& have, const Limits& want) {
  // `have` must be at least as large as requested. When the import names a maximum, `have` must
  // also have one no greater than it. For example, have 2..5 against want 1..8 matches, while have
  // 2.. against want 1..8 does not.
  if (have.min < want.min) return false;
  if (want.max) {
    if (!have.max || *have.max > *want.max) return false;
  }
  return true;
}

// Evaluates an initializer against the instance as it stands. RefFunc yields the FuncInst pointer
// as bits, the same encoding as Func::ref. GlobalGet reads whatever is already in `inst.globals`,
// so the globals it names must have been pushed before this call.
uint64_t eval_const(const ConstExpr& e, const InstanceData& inst) {
  switch (e.kind) {
    case ConstExpr::Kind::Value: return e.bits;
    case ConstExpr::Kind::RefNull: return 0;
    case ConstExpr::Kind::RefFunc: return reinterpret_cast<uint64_t>(inst.funcs[e.index]);
    case ConstExpr::Kind::GlobalGet: return inst.globals[e.index]->value;
  }
  // Reached only if `kind` holds none of the listed enumerators.
  return 0;
}

}  // namespace

// Runs `f` in its own store and names the failure after `name` in backticks.
std::optional<Error> call_slots(FuncInst* f, const std::string& name, uint64_t* slots) {
  StoreData& st = *f->store;
  if (auto trap = invoke(st, f, slots)) return trap_error(st, *trap, fmt::format("`{}`", name));
  return std::nullopt;
}

// Signatures must be exactly equal: the same parameter and result types in the same order.
std::optional<Error> check_signature(FuncInst* f, const std::string& name, const FuncType& want) {
  if (f->type == want) return std::nullopt;
  return Error{fmt::format("type mismatch of exported function `{}`", name),
               {fmt::format("expected {}, found {}", want.to_string(), f->type.to_string())},
               std::nullopt};
}

}  // namespace detail

using namespace detail;

// ---- Engine ----

std::expected<Engine, Error> Engine::create(const Config& config) {
  // Every configuration problem is collected, so one Error lists them all instead of stopping at
  // the first.
  std::vector<std::string> problems;
  if (config.memory_reservation % kPageSize != 0)
    problems.push_back(fmt::format("memory reservation of {} bytes is not a whole number of 65536-byte pages",
                                   config.memory_reservation));
  // Exactly 4 GiB is still accepted, and only larger reservations are rejected.
  if (config.memory_reservation > (uint64_t(1) << 32))
    problems.push_back(fmt::format("memory reservation of {} bytes exceeds 4 GiB", config.memory_reservation));
  if (config.max_call_depth == 0) problems.push_back("the call depth bound is zero");
  if (config.max_stack_slots < 16) problems.push_back("the guest stack bound is below 16 slots");
  if (config.max_memory_bytes % kPageSize != 0)
    problems.push_back(fmt::format("memory limit of {} bytes is not a whole number of 65536-byte pages",
                                   config.max_memory_bytes));
  if (!problems.empty()) return std::unexpected(Error{"invalid engine configuration", problems, std::nullopt});
  // The EngineData is shared, since modules and stores each keep a shared_ptr to it.
  auto d = std::make_shared<EngineData>();
  d->config = config;
  return Engine(std::move(d));
}

const Config& Engine::config() const { return d_->config; }

// ---- Module ----

std::expected<Module, Error> Module::compile(const Engine& engine, std::span<const uint8_t> bytes) {
  // The module holds its engine's data so that its interned type ids keep their meaning.
  // `type_ids[i]` is the engine-wide id of the module's type i, and `compile_bodies` receives
  // these ids. Compile errors and out-of-memory become Errors, while any other exception
  // propagates.
  auto d = std::make_shared<ModuleData>();
  d->engine = engine.d_;
  try {
    d->desc = decode_module(bytes);
    d->type_ids.reserve(d->desc.types.size());
    for (const auto& t : d->desc.types) d->type_ids.push_back(d->engine->intern(t));
    compile_bodies(bytes, d->desc, d->type_ids, d->code);
  } catch (const CompileError& e) {
    return std::unexpected(compile_error(e));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error{"failed to compile the WebAssembly module", {"out of memory"}, std::nullopt});
  }
  // The code is complete; release what only compilation needed.
  d->desc.bodies.clear();
  // From here on `desc.bodies` is empty, so anything that needs the raw bodies has to run before
  // this point.
  d->desc.bodies.shrink_to_fit();
  return Module(std::move(d));
}

std::vector<Module::ImportInfo> Module::imports() const {
  std::vector<ImportInfo> out;
  for (const auto& i : d_->desc.imports) {
    // Only function imports have a meaningful signature, so other kinds get an empty FuncType. The
    // table, memory and global fields are copied whatever the kind.
    FuncType f = i.kind == ExternKind::Func ? d_->desc.types[i.func_type] : FuncType{};
    out.push_back({i.module, i.field, i.kind, std::move(f), i.table, i.memory, i.global});
  }
  return out;
}

std::vector<Module::ExportInfo> Module::exports() const {
  std::vector<ExportInfo> out;
  // Reports only the name and kind of each export, in module order.
  for (const auto& e : d_->desc.exports) out.push_back({e.name, e.kind});
  return out;
}

// ---- Store and its objects ----

Store::Store(const Engine& engine) : d_(std::make_unique<StoreData>(engine.d_)) {}
// Defaulted in this file, where StoreData's full definition is visible, as the unique_ptr's
// destructor requires.
Store::~Store() = default;
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;

// The store owns the new FuncInst, and the returned Func only points at it. With no instance and
// no code, `invoke` routes every call to the host callback.
Func Func::wrap(Store& store, FuncType type, HostFunction fn) {
  auto f = std::make_unique<FuncInst>();
  f->store = store.d_.get();
  f->type_id = store.d_->engine->intern(type);
  f->type = std::move(type);
  f->host = std::move(fn);
  FuncInst* p = f.get();
  store.d_->funcs.push_back(std::move(f));
  return Func(p);
}

const FuncType& Func::type() const { return p_->type; }

// The function's address is the reference value, matching what RefFunc initializers produce.
Value Func::ref() const { return Value{ValType::FuncRef, reinterpret_cast<uint64_t>(p_)}; }

std::expected<std::vector<Value>, Error> Func::call(std::span<const Value> args) const {
  const FuncType& t = p_->type;
  if (args.size() != t.params.size())
    return std::unexpected(Error{"type mismatch in call",
                                 {fmt::format("{} arguments given to a function of type {}", args.size(), t.to_string())},
                                 std::nullopt});
  // Sized to the larger of the two counts because results are written over the arguments. For
  // example, an (i32) -> (i64, i64) function gets 2 slots.
  std::vector<uint64_t> slots(std::max(t.params.size(), t.results.size()));
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].type != t.params[i])
      return std::unexpected(Error{"type mismatch in call",
                                   {fmt::format("argument {} is {}, the function takes {}", i,
                                                val_type_name(args[i].type), val_type_name(t.params[i]))},
                                   std::nullopt});
    slots[i] = args[i].bits;
  }
  StoreData& st = *p_->store;
  if (auto trap = invoke(st, p_, slots.data())) {
    // A non-null instance means compiled guest code, which is described by its defined-function
    // index.
    std::string what = p_->inst ? fmt::format("function {}", p_->code->index) : std::string("a host function");
    return std::unexpected(trap_error(st, *trap, what));
  }
  std::vector<Value> out(t.results.size());
  // Results come back in slots 0 through nr-1, retyped with the declared result types.
  for (size_t i = 0; i < out.size(); ++i) out[i] = Value{t.results[i], slots[i]};
  return out;
}

std::expected<Memory, Error> Memory::create(Store& store, MemoryType type) {
  auto m = std::make_unique<MemoryInst>();
  m->store = store.d_.get();
  const Config& config = store.d_->engine->config;
  // The engine's reservation and byte limit apply to every memory. A memory that fails to
  // initialise is freed here and never reaches the store.
  if (auto err = m->init(type, config.memory_reservation, config.max_memory_bytes))
    return std::unexpected(std::move(*err));
  MemoryInst* p = m.get();
  store.d_->memories.push_back(std::move(m));
  return Memory(p);
}

// The current page count is reported as the minimum, so linking compares against the memory's
// present size, grown or not.
MemoryType Memory::type() const { return MemoryType{Limits{p_->pages(), p_->type.limits.max}}; }
uint64_t Memory::data_size() const { return p_->size; }
uint32_t Memory::pages() const { return p_->pages(); }

namespace {
std::optional<Error> check_range(uint64_t offset, uint64_t n, uint64_t size) {
  // Checked without computing offset + n. For example, offset 2^64-1 with n 2 would wrap around to
  // 1 if added.
  if (offset <= size && n <= size - offset) return std::nullopt;
  return Error{"out of bounds memory access",
               {fmt::format("{} bytes at offset {} do not fit in a memory of {} bytes", n, offset, size)},
               std::nullopt};
}
}  // namespace

std::expected<void, Error> Memory::read(uint64_t offset, std::span<uint8_t> out) const {
  if (auto err = check_range(offset, out.size(), p_->size)) return std::unexpected(std::move(*err));
  // memcpy is skipped for empty spans. An empty read or write exactly at offset == size succeeds.
  if (!out.empty()) std::memcpy(out.data(), p_->base + offset, out.size());
  return {};
}

std::expected<void, Error> Memory::write(uint64_t offset, std::span<const uint8_t> in) const {
  if (auto err = check_range(offset, in.size(), p_->size)) return std::unexpected(std::move(*err));
  if (!in.empty()) std::memcpy(p_->base + offset, in.data(), in.size());
  return {};
}

std::expected<Table, Error> Table::create(Store& store, TableType type, Value init) {
  // The element limit is checked on the initial size, before any allocation.
  if (type.limits.min > kMaxTableElements)
    return std::unexpected(Error{"failed to allocate a table",
                                 {fmt::format("{} elements exceed the limit of {}", type.limits.min, kMaxTableElements)},
                                 std::nullopt});
  auto t = std::make_unique<TableInst>();
  t->store = store.d_.get();
  t->type = type;
  // A table without a declared maximum may grow up to 0xFFFFFFFF elements.
  t->max = type.limits.max ? *type.limits.max : 0xFFFFFFFFu;
  // Every initial element takes `init`'s bits.
  t->elems.assign(type.limits.min, init.bits);
  TableInst* p = t.get();
  store.d_->tables.push_back(std::move(t));
  return Table(p);
}

TableType Table::type() const {
  // Like Memory::type, the minimum reported is the current size.
  return TableType{p_->type.element, Limits{uint32_t(p_->elems.size()), p_->type.limits.max}};
}
uint32_t Table::size() const { return uint32_t(p_->elems.size()); }
std::optional<Value> Table::get(uint32_t index) const {
  // An out-of-range index gives nullopt rather than an error.
  if (index >= p_->elems.size()) return std::nullopt;
  return Value{p_->type.element, p_->elems[index]};
}

Global Global::create(Store& store, GlobalType type, Value value) {
  auto g = std::make_unique<GlobalInst>();
  g->store = store.d_.get();
  g->type = type;
  g->value = value.bits;
  GlobalInst* p = g.get();
  // The store owns the global, and the handle stays usable for as long as the store lives.
  store.d_->globals.push_back(std::move(g));
  return Global(p);
}

GlobalType Global::type() const { return p_->type; }
Value Global::get() const { return Value{p_->type.type, p_->value}; }

std::optional<Func> Extern::func() const {
  // The kind tag decides the cast, so asking for the wrong kind yields nullopt.
  if (kind_ != ExternKind::Func) return std::nullopt;
  return Func(static_cast<FuncInst*>(p_));
}
std::optional<Memory> Extern::memory() const {
  if (kind_ != ExternKind::Memory) return std::nullopt;
  return Memory(static_cast<MemoryInst*>(p_));
}
std::optional<Table> Extern::table() const {
  if (kind_ != ExternKind::Table) return std::nullopt;
  return Table(static_cast<TableInst*>(p_));
}
std::optional<Global> Extern::global() const {
  if (kind_ != ExternKind::Global) return std::nullopt;
  return Global(static_cast<GlobalInst*>(p_));
}
// The owning store of any kind of extern. Instantiation uses it to refuse imports from another
// store.
StoreData* Extern::store() const {
  switch (kind_) {
    case ExternKind::Func: return static_cast<FuncInst*>(p_)->store;
    case ExternKind::Memory: return static_cast<MemoryInst*>(p_)->store;
    case ExternKind::Table: return static_cast<TableInst*>(p_)->store;
    case ExternKind::Global: return static_cast<GlobalInst*>(p_)->store;
  }
  return nullptr;
}

// ---- Instance ----

std::optional<Extern> Instance::get_export(std::string_view name) const {
  // A linear scan that returns the first export with this name.
  for (const auto& [n, e] : p_->exports)
    if (n == name) return e;
  return std::nullopt;
}

std::optional<Func> Instance::get_func(std::string_view name) const {
  // Gives nullopt both when the name is missing and when the export has another kind.
  // `lookup_func` tells these two cases apart.
  auto e = get_export(name);
  return e ? e->func() : std::nullopt;
}
std::optional<Memory> Instance::get_memory(std::string_view name) const {
  auto e = get_export(name);
  return e ? e->memory() : std::nullopt;
}
std::optional<Table> Instance::get_table(std::string_view name) const {
  auto e = get_export(name);
  return e ? e->table() : std::nullopt;
}
std::optional<Global> Instance::get_global(std::string_view name) const {
  auto e = get_export(name);
  return e ? e->global() : std::nullopt;
}
const std::vector<std::pair<std::string, Extern>>& Instance::exports() const { return p_->exports; }

std::expected<Func, Error> Instance::lookup_func(std::string_view name) const {
  auto e = get_export(name);
  if (!e) return std::unexpected(Error{fmt::format("failed to find function export `{}`", name),
                                       {"the module has no export of that name"}, std::nullopt});
  if (auto f = e->func()) return *f;
  return std::unexpected(Error{fmt::format("failed to find function export `{}`", name),
                               {fmt::format("the export is a {}, not a function", extern_kind_name(e->kind()))},
                               std::nullopt});
}

// ---- Linker ----

Linker::Linker(const Engine& engine) : engine_(engine.d_) {}

// A (module, field) pair may be defined only once, and a duplicate is refused rather than
// replaced.
std::expected<void, Error> Linker::define(std::string_view module, std::string_view field, Extern item) {
  for (const auto& d : defs_)
    if (d.first.first == module && d.first.second == field)
      return std::unexpected(Error{fmt::format("`{}::{}` is already defined", module, field), {}, std::nullopt});
  defs_.push_back({{std::string(module), std::string(field)}, item});
  return {};
}

std::expected<void, Error> Linker::define_instance(std::string_view module, const Instance& instance) {
  for (const auto& [name, e] : instance.exports())
    if (auto r = define(module, name, e); !r) return r;
  return {};
}

std::expected<InstancePre, Error> Linker::instantiate_pre(const Module& module) const {
  const ModuleDesc& m = module.d_->desc;
  // Engines are compared by identity, since type ids are only meaningful within one engine.
  if (module.d_->engine != engine_)
    return std::unexpected(Error{"the module was compiled by another engine", {}, std::nullopt});
  std::vector<Extern> resolved;
  // Resolution follows the module's import order. `instantiate` relies on `resolved[i]` answering
  // `m.imports[i]`.
  for (const Import& im : m.imports) {
    const Extern* found = nullptr;
    for (const auto& d : defs_)
      if (d.first.first == im.module && d.first.second == im.field) {
        found = &d.second;
        break;
      }
    if (!found)
      return std::unexpected(
          Error{fmt::format("unknown import: `{}::{}` has not been defined", im.module, im.field), {}, std::nullopt});
    std::string mismatch;
    if (found->kind() != im.kind) {
      mismatch = fmt::format("expected a {}, found a {}", extern_kind_name(im.kind), extern_kind_name(found->kind()));
    } else {
      switch (im.kind) {
        case ExternKind::Func: {
          const FuncType& want = m.types[im.func_type];
          const FuncType& have = found->func()->type();
          if (want != have) mismatch = fmt::format("expected {}, found {}", want.to_string(), have.to_string());
          break;
        }
        case ExternKind::Table: {
          TableType have = found->table()->type();
          // The element types must match exactly, and the limits are checked with the table's
          // current size as its minimum. For example, a table at 3 with maximum 8 satisfies an
          // import of 1..10, but one without a maximum does not.
          if (have.element != im.table.element || !limits_match(have.limits, im.table.limits))
            mismatch = fmt::format("expected a {} table of {}, found a {} table of {}", val_type_name(im.table.element),
                                   limits_text(im.table.limits), val_type_name(have.element), limits_text(have.limits));
          break;
        }
        case ExternKind::Memory: {
          MemoryType have = found->memory()->type();
          if (!limits_match(have.limits, im.memory.limits))
            mismatch = fmt::format("expected a memory of {} pages, found one of {}", limits_text(im.memory.limits),
                                   limits_text(have.limits));
          break;
        }
        case ExternKind::Global: {
          GlobalType have = found->global()->type();
          // Both the value type and the mutability must match.
          if (have != im.global)
            mismatch = fmt::format("expected {}{}, found {}{}", im.global.is_mutable ? "mutable " : "",
                                   val_type_name(im.global.type), have.is_mutable ? "mutable " : "",
                                   val_type_name(have.type));
          break;
        }
      }
    }
    if (!mismatch.empty())
      return std::unexpected(
          Error{fmt::format("incompatible import type for `{}::{}`", im.module, im.field), {mismatch}, std::nullopt});
    resolved.push_back(*found);
  }
  return InstancePre(module, std::move(resolved));
}

std::expected<Instance, Error> Linker::instantiate(Store& store, const Module& module) const {
  // Resolves the imports against this linker's definitions, then instantiates in one step.
  auto pre = instantiate_pre(module);
  if (!pre) return std::unexpected(std::move(pre.error()));
  return pre->instantiate(store);
}

// ---- Instantiation ----

std::expected<Instance, Error> InstancePre::instantiate(Store& store) const {
  StoreData& st = *store.d_;
  const ModuleData& md = *module_.d_;
  const ModuleDesc& m = md.desc;
  // Every failure shares one message, with the reason as its only cause and, for segment traps,
  // the trap kind.
  auto fail = [](std::string cause, std::optional<Trap> trap = std::nullopt) {
    return std::unexpected(Error{"failed to instantiate the module", {std::move(cause)}, trap});
  };
  // Both the store's engine and the store of every import are checked before anything is created
  // in the store.
  if (md.engine != st.engine) return fail("the store belongs to another engine");
  for (size_t i = 0; i < imports_.size(); ++i)
    if (imports_[i].store() != &st)
      return fail(fmt::format("import `{}::{}` belongs to another store", m.imports[i].module, m.imports[i].field));

  // The store keeps the instance even if a later step fails: segments already written
  // into imported tables may refer to its functions.
  auto owned = std::make_unique<InstanceData>();
  InstanceData& inst = *owned;
  // Registered before it is filled, so every partial state is owned by the store.
  st.instances.push_back(std::move(owned));
  inst.store = &st;
  inst.module = module_.d_;
  // These pointers reach into the module's compiled code, which stays alive through the
  // `inst.module` reference set just above.
  inst.cfuncs = md.code.funcs.data();
  inst.code = md.code.code.data();
  inst.consts = md.code.consts.data();

  // Imports come first in each index space, and defined items follow, matching module index
  // numbering.
  for (const Extern& e : imports_) {
    switch (e.kind()) {
      case ExternKind::Func: inst.funcs.push_back(e.func()->raw()); break;
      case ExternKind::Table: inst.tables.push_back(e.table()->raw()); break;
      case ExternKind::Memory: inst.memories.push_back(e.memory()->raw()); break;
      case ExternKind::Global: inst.globals.push_back(e.global()->raw()); break;
    }
  }
  for (size_t i = 0; i < md.code.funcs.size(); ++i) {
    auto f = std::make_unique<FuncInst>();
    f->store = &st;
    f->inst = &inst;
    f->code = &md.code.funcs[i];
    // `m.funcs` also lists imported functions, so defined function i sits at index imported_funcs
    // + i.
    uint32_t type_index = m.funcs[m.imported_funcs + i];
    f->type_id = md.type_ids[type_index];
    f->type = m.types[type_index];
    inst.funcs.push_back(f.get());
    st.funcs.push_back(std::move(f));
  }
  for (size_t i = m.imported_tables; i < m.tables.size(); ++i) {
    auto t = Table::create(store, m.tables[i], Value::null_ref(m.tables[i].element));
    // On failure, the objects already created stay in the store.
    if (!t) return fail(t.error().text());
    inst.tables.push_back(t->raw());
  }
  for (size_t i = m.imported_memories; i < m.memories.size(); ++i) {
    auto mem = Memory::create(store, m.memories[i]);
    if (!mem) return fail(mem.error().text());
    inst.memories.push_back(mem->raw());
  }
  // Modules without a memory point `mem0` at an empty memory, so the interpreter never checks for
  // null.
  inst.mem0 = inst.memories.empty() ? empty_memory() : inst.memories[0];
  // Globals are created in order. An initializer reading an earlier or imported global finds it
  // already in `inst.globals`.
  for (size_t i = 0; i < m.global_inits.size(); ++i) {
    Global g = Global::create(store, m.globals[m.imported_globals + i], Value{});
    g.raw()->value = eval_const(m.global_inits[i], inst);
    inst.globals.push_back(g.raw());
  }
  // Every segment is evaluated, passive ones included. `inst.funcs` is complete by now, so RefFunc
  // items can be resolved. `inst.elems[i]` lines up with `m.elems[i]`.
  for (const ElemSegment& seg : m.elems) {
    std::vector<uint64_t> items;
    items.reserve(seg.items.size());
    for (const ConstExpr& e : seg.items) items.push_back(eval_const(e, inst));
    inst.elems.push_back(std::move(items));
  }
  // One flag per data segment. A flag of 0 means the segment is still available.
  inst.data_dropped.assign(m.datas.size(), 0);
  // Exports are built only after every index space is filled.
  for (const Export& e : m.exports) {
    switch (e.kind) {
      case ExternKind::Func: inst.exports.emplace_back(e.name, Func(inst.funcs[e.index])); break;
      case ExternKind::Table: inst.exports.emplace_back(e.name, Table(inst.tables[e.index])); break;
      case ExternKind::Memory: inst.exports.emplace_back(e.name, Memory(inst.memories[e.index])); break;
      case ExternKind::Global: inst.exports.emplace_back(e.name, Global(inst.globals[e.index])); break;
    }
  }

  // Active segments in order, elements first; each is dropped once applied.
  for (size_t i = 0; i < m.elems.size(); ++i) {
    const ElemSegment& seg = m.elems[i];
    if (seg.mode == SegmentMode::Active) {
      TableInst* t = inst.tables[seg.table];
      // The offset is truncated to 32 bits and held in 64, so off + size cannot wrap. For example,
      // 0xFFFFFFFF plus 2 items gives 0x100000001, which exceeds any table and traps.
      uint64_t off = uint32_t(eval_const(seg.offset, inst));
      const auto& items = inst.elems[i];
      if (off + items.size() > t->elems.size())
        return fail(fmt::format("wasm trap: {}", trap_message(Trap::TableOutOfBounds)), Trap::TableOutOfBounds);
      std::copy(items.begin(), items.end(), t->elems.begin() + ptrdiff_t(off));
    }
    // Each segment that is not passive is emptied, whether or not it was applied, so only passive
    // segments keep their items.
    if (seg.mode != SegmentMode::Passive) inst.elems[i].clear();
  }
  for (size_t i = 0; i < m.datas.size(); ++i) {
    const DataSegment& seg = m.datas[i];
    // Only active data segments are written. The others stay available, with their flag still at
    // 0.
    if (seg.mode != SegmentMode::Active) continue;
    MemoryInst* mem = inst.memories[seg.memory];
    uint64_t off = uint32_t(eval_const(seg.offset, inst));
    if (off + seg.bytes.size() > mem->size)
      return fail(fmt::format("wasm trap: {}", trap_message(Trap::MemoryOutOfBounds)), Trap::MemoryOutOfBounds);
    if (!seg.bytes.empty()) std::memcpy(mem->base + off, seg.bytes.data(), seg.bytes.size());
    // Marks the segment as dropped, so its bytes count as gone once they have been applied.
    inst.data_dropped[i] = 1;
  }
  if (m.start) {
    // The start function takes no parameters and returns nothing, so a single zero slot is enough
    // for `invoke`.
    uint64_t none = 0;
    if (auto trap = invoke(st, inst.funcs[*m.start], &none)) {
      Error e = trap_error(st, *trap, "the start function");
      // The trap's own message becomes the first cause, followed by its causes, and the trap kind
      // is kept.
      Error out{"failed to instantiate the module", {e.message}, e.trap};
      for (auto& c : e.causes) out.causes.push_back(c);
      return std::unexpected(std::move(out));
    }
  }
  // The instance data belongs to the store, and the handle only points at it.
  return Instance(&inst);
}

}  // namespace zyr::wasm
