// Fuzz target: decoding, validation, translation and instantiation of arbitrary bytes,
// then a call of every exported function, each bounded by the fuzzing build's limits.

#include "platform/wasm/wasm.hpp"

#include <cstddef>
#include <cstdint>

using namespace zyr::wasm;

namespace {

const Engine& engine() {
  static const Engine e = [] {
    Config c;
    c.memory_reservation = uint64_t(64) << 20;
    return *Engine::create(c);
  }();
  return e;
}

Value zero(ValType t) { return Value{t, 0}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto module = Module::compile(engine(), std::span<const uint8_t>(data, size));
  if (!module) return 0;
  Store store(engine());
  Linker linker(engine());
  // Every import gets a definition of its declared type.
  for (const auto& im : module->imports()) {
    std::optional<Extern> e;
    switch (im.kind) {
      case ExternKind::Func:
        e = Func::wrap(store, im.func, [](std::span<const Value>, std::span<Value> results) -> std::optional<Error> {
          for (auto& r : results) r.bits = 0;
          return std::nullopt;
        });
        break;
      case ExternKind::Table:
        if (auto t = Table::create(store, im.table, zero(im.table.element))) e = *t;
        break;
      case ExternKind::Memory:
        if (auto m = Memory::create(store, im.memory)) e = *m;
        break;
      case ExternKind::Global:
        e = Global::create(store, im.global, zero(im.global.type));
        break;
    }
    if (e) (void)linker.define(im.module, im.field, *e);
  }
  auto inst = linker.instantiate(store, *module);
  if (!inst) return 0;
  for (const auto& [name, ext] : inst->exports()) {
    auto f = ext.func();
    if (!f) continue;
    std::vector<Value> args;
    for (ValType t : f->type().params) args.push_back(zero(t));
    (void)f->call(args);
  }
  return 0;
}
