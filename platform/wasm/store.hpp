#pragma once
// The runtime's inner objects: engine data, compiled modules, and what a store owns
// (functions, memories, tables, globals, instances and the guest stack).

#include "platform/wasm/code.hpp"
#include "platform/wasm/wasm.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace zyr::wasm::detail {

struct EngineData {
  Config config;
  std::mutex mu;
  std::unordered_map<std::string, uint32_t> ids;
  std::deque<FuncType> types;

  // The canonical id of a signature; equal signatures share one id in an engine.
  uint32_t intern(const FuncType& t);
};

struct ModuleData {
  std::shared_ptr<EngineData> engine;
  ModuleDesc desc;
  ModuleCode code;
  std::vector<uint32_t> type_ids;  // per type index
};

struct StoreData;
struct InstanceData;

struct FuncInst {
  StoreData* store = nullptr;
  InstanceData* inst = nullptr;        // null for host functions
  const CompiledFunc* code = nullptr;  // null for host functions
  uint32_t type_id = 0;
  FuncType type;
  HostFunction host;
};

struct MemoryInst {
  StoreData* store = nullptr;
  uint8_t* base = nullptr;
  uint64_t size = 0;      // bytes accessible
  uint64_t reserved = 0;  // bytes of address space mapped
  uint32_t max_pages = 0;       // what growth may reach
  uint32_t declared_pages = 0;  // the type's own maximum; above max_pages when a limit cuts it
  MemoryType type;

  MemoryInst() = default;
  MemoryInst(const MemoryInst&) = delete;
  MemoryInst& operator=(const MemoryInst&) = delete;
  ~MemoryInst();

  // Maps `initial` pages; `reservation` bytes of address space are set aside up front.
  // `limit` (bytes, 0 for none) caps the size on top of the type's maximum.
  std::optional<Error> init(const MemoryType& t, uint64_t reservation, uint64_t limit = 0);
  // The old size in pages; -1 when the memory cannot grow by `delta` pages, kOverLimit
  // when only the limit stands in the way.
  static constexpr int64_t kOverLimit = -2;
  int64_t grow(uint32_t delta);
  uint32_t pages() const { return uint32_t(size / kPageSize); }
};

// Upper bound on table sizes, so that no guest can make the host allocate without end.
#ifdef ZYR_WASM_FUZZING
inline constexpr uint32_t kMaxTableElements = 100'000;
// Fuzzing builds also bound memories (pages) and every guest call (instructions).
inline constexpr uint32_t kFuzzMaxPages = 1024;
inline constexpr uint64_t kFuzzBudget = 1'000'000;
#else
inline constexpr uint32_t kMaxTableElements = 10'000'000;
#endif

struct TableInst {
  StoreData* store = nullptr;
  TableType type;
  std::vector<uint64_t> elems;
  uint32_t max = 0;

  int64_t grow(uint32_t delta, uint64_t init);
};

struct GlobalInst {
  StoreData* store = nullptr;
  GlobalType type;
  uint64_t value = 0;
};

struct InstanceData {
  StoreData* store = nullptr;
  std::shared_ptr<const ModuleData> module;
  std::vector<FuncInst*> funcs;
  std::vector<TableInst*> tables;
  std::vector<MemoryInst*> memories;
  std::vector<GlobalInst*> globals;
  std::vector<std::vector<uint64_t>> elems;  // evaluated element segments; dropped ones empty
  std::vector<uint8_t> data_dropped;
  std::vector<std::pair<std::string, Extern>> exports;

  // What the interpreter reads on every step.
  const CompiledFunc* cfuncs = nullptr;
  const uint32_t* code = nullptr;
  const uint64_t* consts = nullptr;
  MemoryInst* mem0 = nullptr;  // never null: an empty memory when the module has none
};

struct Frame {
  const uint32_t* pc;
  uint64_t* fp;
  InstanceData* inst;
};

struct StoreData {
  std::shared_ptr<EngineData> engine;
  std::vector<std::unique_ptr<FuncInst>> funcs;
  std::vector<std::unique_ptr<MemoryInst>> memories;
  std::vector<std::unique_ptr<TableInst>> tables;
  std::vector<std::unique_ptr<GlobalInst>> globals;
  std::vector<std::unique_ptr<InstanceData>> instances;

  // The guest stack: value slots and call frames, mapped on first use.
  uint64_t* stack = nullptr;
  uint64_t* stack_end = nullptr;
  Frame* frames = nullptr;
  Frame* frames_end = nullptr;
  size_t stack_bytes = 0;
  size_t frame_bytes = 0;
  bool running = false;
  // Instructions the running call may still start; set by `invoke` from the engine's bound.
  int64_t budget = 0;

  // Where the last trap happened, and the error of a failing host function.
  const uint32_t* trap_pc = nullptr;
  InstanceData* trap_inst = nullptr;
  std::optional<Error> host_error;

  explicit StoreData(std::shared_ptr<EngineData> e) : engine(std::move(e)) {}
  StoreData(const StoreData&) = delete;
  StoreData& operator=(const StoreData&) = delete;
  ~StoreData();
  std::optional<Error> ensure_stack();
};

MemoryInst* empty_memory();

// Runs `f` with its arguments in `slots` (as many as the larger of its parameter and
// result counts); the results replace them. Returns the trap, if any.
std::optional<Trap> invoke(StoreData& st, FuncInst* f, uint64_t* slots);

// The interpreter proper: runs compiled function `cf` of `inst` whose frame starts at
// `fp` (arguments already in place).
std::optional<Trap> execute(StoreData* st, InstanceData* inst, const CompiledFunc* cf, uint64_t* fp);

// Calls a host function with its arguments in `slots`; false when it failed (the error
// is left in the store).
bool call_host(StoreData& st, FuncInst* f, uint64_t* slots);

// The defined-function index of the function whose code holds `pc`, for messages.
std::optional<uint32_t> function_at(const InstanceData* inst, const uint32_t* pc);

}  // namespace zyr::wasm::detail
