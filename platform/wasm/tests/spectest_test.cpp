// Runs the WebAssembly core test scripts through the runtime: each script is converted
// by wast2json at test time and every command of it is carried out. The driver alone
// provides the "spectest" host module and `register`.

#include "platform/wasm/wasm.hpp"
#include "support/files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace zyr::wasm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Each name is one test case and must have a matching `.wast` file in the test suite directory;
// `param_name` turns '-' into '_' because gtest parameter names allow only letters, digits and
// underscores.
const char* const kScripts[] = {
    "address", "align", "binary-leb128", "binary", "block", "br", "br_if", "br_table", "bulk", "call",
    "call_indirect", "comments", "const", "conversions", "custom", "data", "elem", "endianness", "exports",
    "f32", "f32_bitwise", "f32_cmp", "f64", "f64_bitwise", "f64_cmp", "fac", "float_exprs", "float_literals",
    "float_memory", "float_misc", "forward", "func", "func_ptrs", "global", "i32", "i64", "if", "imports",
    "inline-module", "int_exprs", "int_literals", "labels", "left-to-right", "linking", "load", "local_get",
    "local_set", "local_tee", "loop", "memory", "memory_copy", "memory_fill", "memory_grow", "memory_init",
    "memory_redundancy", "memory_size", "memory_trap", "names", "nop", "ref_func", "ref_is_null", "ref_null",
    "return", "select", "skip-stack-guard-page", "stack", "start", "store", "switch", "table-sub", "table",
    "table_copy", "table_fill", "table_get", "table_grow", "table_init", "table_set", "table_size", "token",
    "tokens", "traps", "type", "unreachable", "unreached-invalid", "unreached-valid", "unwind",
    "utf8-custom-section-id", "utf8-import-field", "utf8-import-module", "utf8-invalid-encoding",
};

// Counts for one script run. Failures from non-assertion commands such as `module` or `register`
// are also pushed to `failures`, but they do not change `assertions` or `passed`.
struct Tally {
  int assertions = 0;
  int passed = 0;
  int text_refused = 0;  // assert_malformed on text modules: refused as text
  std::vector<std::string> failures;
};

// externref tokens: the script's `ref.extern N` is N + 1 here, 0 being null.
Value parse_value(const json& v) {
  // A missing "value" gives an empty string; `std::stoul` then throws `std::invalid_argument`,
  // which `run` records as a driver error.
  std::string type = v.at("type");
  std::string value = v.contains("value") ? std::string(v.at("value")) : std::string();
  // Floats are read as the decimal integer of their bit pattern, not as a float literal, so an f32
  // is only truncated to 32 bits and never rounded.
  if (type == "i32") return Value{ValType::I32, uint32_t(std::stoul(value))};
  if (type == "i64") return Value{ValType::I64, std::stoull(value)};
  if (type == "f32") return Value{ValType::F32, uint32_t(std::stoul(value))};
  if (type == "f64") return Value{ValType::F64, std::stoull(value)};
  // For example, "null" gives 0 and "0" gives 1.
  if (type == "externref") return Value{ValType::ExternRef, value == "null" ? 0 : std::stoull(value) + 1};
  // Any funcref argument becomes the null reference, whatever its value.
  if (type == "funcref") return Value{ValType::FuncRef, 0};
  throw std::runtime_error("unsupported value type " + type);
}

// For example, an i32 holding 42 prints as "i32:0x2a".
std::string show(const Value& v) { return fmt::format("{}:{:#x}", val_type_name(v.type), v.bits); }

// Empty when `got` is what `want` describes.
std::string check_value(const json& want, const Value& got) {
  std::string type = want.at("type");
  if (type != val_type_name(got.type)) return fmt::format("expected a {}, got {}", type, show(got));
  std::string value = want.contains("value") ? std::string(want.at("value")) : std::string();
  if (type == "f32" || type == "f64") {
    bool f32 = type == "f32";
    uint64_t exp_mask = f32 ? 0x7F800000ull : 0x7FF0000000000000ull;
    uint64_t frac_mask = f32 ? 0x007FFFFFull : 0x000FFFFFFFFFFFFFull;
    uint64_t quiet = f32 ? 0x00400000ull : 0x0008000000000000ull;
    uint64_t b = got.bits;
    // The masks leave out the sign bit, so NaNs of either sign match.
    bool is_nan = (b & exp_mask) == exp_mask && (b & frac_mask) != 0;
    if (value == "nan:canonical") {
      // Canonical means only the quiet bit is set in the fraction: 0x7FC00000 and 0xFFC00000 pass
      // as f32, but 0x7FC00001 does not.
      if (!is_nan || (b & frac_mask) != quiet) return fmt::format("expected a canonical NaN, got {}", show(got));
      return {};
    }
    if (value == "nan:arithmetic") {
      // Arithmetic only needs the quiet bit, so 0x7FC00001 passes here even though it is not
      // canonical.
      if (!is_nan || !(b & quiet)) return fmt::format("expected an arithmetic NaN, got {}", show(got));
      return {};
    }
  }
  // A funcref expectation with no value accepts any non-null reference; one with a value falls
  // through to the exact compare.
  if (type == "funcref" && value.empty()) return got.bits != 0 ? "" : "expected a function reference, got null";
  Value w = parse_value(want);
  if (w.bits != got.bits) return fmt::format("expected {}, got {}", show(w), show(got));
  return {};
}

class ScriptRunner {
 public:
  // The member initialisers run in declaration order, and `store_` is built from `engine_`, so
  // `engine_` must stay declared before `store_`. Each `print*` export is a host function with the
  // given parameters and no results, which ignores its arguments and never reports an error.
  ScriptRunner(fs::path dir) : dir_(std::move(dir)), engine_(*Engine::create()), store_(engine_) {
    auto print = [this](std::vector<ValType> params) {
      return Func::wrap(store_, FuncType{std::move(params), {}},
                        [](std::span<const Value>, std::span<Value>) -> std::optional<Error> { return std::nullopt; });
    };
    spectest_.emplace_back("print", print({}));
    spectest_.emplace_back("print_i32", print({ValType::I32}));
    spectest_.emplace_back("print_i64", print({ValType::I64}));
    spectest_.emplace_back("print_f32", print({ValType::F32}));
    spectest_.emplace_back("print_f64", print({ValType::F64}));
    spectest_.emplace_back("print_i32_f32", print({ValType::I32, ValType::F32}));
    spectest_.emplace_back("print_f64_f64", print({ValType::F64, ValType::F64}));
    spectest_.emplace_back("global_i32", Global::create(store_, {ValType::I32, false}, Value::i32(666)));
    spectest_.emplace_back("global_i64", Global::create(store_, {ValType::I64, false}, Value::i64(666)));
    spectest_.emplace_back("global_f32", Global::create(store_, {ValType::F32, false}, Value::f32(666.6f)));
    spectest_.emplace_back("global_f64", Global::create(store_, {ValType::F64, false}, Value::f64(666.6)));
    spectest_.emplace_back("table", *Table::create(store_, {ValType::FuncRef, {10, 20}}, Value::null_ref(ValType::FuncRef)));
    spectest_.emplace_back("memory", *Memory::create(store_, {{1, 2}}));
  }

  // A thrown exception is turned into a "driver error" failure for that command, so one bad
  // command does not stop the rest of the script.
  Tally run(const json& script) {
    Tally t;
    for (const json& cmd : script.at("commands")) {
      std::string type = cmd.at("type");
      int line = cmd.at("line");
      // `rfind` with position 0 tests only for the "assert_" prefix.
      bool is_assertion = type.rfind("assert_", 0) == 0;
      std::string failure;
      try {
        failure = command(type, cmd, t);
      } catch (const std::exception& e) {
        failure = std::string("driver error: ") + e.what();
      }
      if (is_assertion) ++t.assertions;
      if (failure.empty()) {
        if (is_assertion) ++t.passed;
      } else {
        t.failures.push_back(fmt::format("line {}: {}: {}", line, type, failure));
      }
    }
    return t;
  }

 private:
  std::expected<Module, Error> compile(const json& cmd) {
    // The file name is relative to `dir_`, the directory that wast2json wrote the script and its
    // module files into.
    auto bytes = testing::read_file(dir_ / std::string(cmd.at("filename")));
    return Module::compile(engine_, bytes);
  }

  std::expected<Instance, Error> instantiate(const Module& m) {
    // A new linker is built for each instantiation, so instances registered after earlier modules
    // were created are visible to later ones. Results of `define` are discarded.
    Linker linker(engine_);
    for (auto& [name, e] : spectest_) (void)linker.define("spectest", name, e);
    for (auto& [as, inst] : registered_) (void)linker.define_instance(as, inst);
    return linker.instantiate(store_, m);
  }

  Instance& target(const json& action) {
    // An unknown module name makes `std::map::at` throw, which ends up as a driver error.
    if (action.contains("module")) return named_.at(action.at("module"));
    if (!current_) throw std::runtime_error("no module");
    return *current_;
  }

  // "get" reads an exported global; any other action calls an exported function. A missing export
  // throws rather than being returned as an `Error`.
  std::expected<std::vector<Value>, Error> perform(const json& action) {
    Instance& inst = target(action);
    std::string field = action.at("field");
    if (action.at("type") == "get") {
      auto g = inst.get_global(field);
      if (!g) throw std::runtime_error("no global " + field);
      return std::vector<Value>{g->get()};
    }
    auto f = inst.get_func(field);
    if (!f) throw std::runtime_error("no function " + field);
    std::vector<Value> args;
    for (const json& a : action.at("args")) args.push_back(parse_value(a));
    return f->call(args);
  }

  // Returns an empty string when the command succeeds and a failure message otherwise.
  std::string command(const std::string& type, const json& cmd, Tally& t) {
    if (type == "module") {
      auto m = compile(cmd);
      if (!m) return "compile failed: " + m.error().text();
      auto inst = instantiate(*m);
      if (!inst) return "instantiation failed: " + inst.error().text();
      // `current_` and `named_` change only after a successful instantiation, so a failed module
      // leaves the previous one current.
      current_ = *inst;
      if (cmd.contains("name")) named_.insert_or_assign(std::string(cmd.at("name")), *inst);
      return {};
    }
    if (type == "register") {
      // Registers the named instance, or the most recent one, under the "as" name; a later
      // `register` with the same name replaces it.
      Instance inst = cmd.contains("name") ? named_.at(cmd.at("name")) : *current_;
      registered_.insert_or_assign(std::string(cmd.at("as")), inst);
      return {};
    }
    if (type == "action") {
      auto r = perform(cmd.at("action"));
      return r ? "" : r.error().text();
    }
    if (type == "assert_return") {
      auto r = perform(cmd.at("action"));
      if (!r) return r.error().text();
      const json& expected = cmd.at("expected");
      // A result count that differs is reported before any value is compared.
      if (r->size() != expected.size()) return fmt::format("{} results, expected {}", r->size(), expected.size());
      for (size_t i = 0; i < r->size(); ++i)
        if (auto e = check_value(expected[i], (*r)[i]); !e.empty()) return fmt::format("result {}: {}", i, e);
      return {};
    }
    // Exhaustion is checked exactly like a trap: the call must fail with a trap whose message
    // matches.
    if (type == "assert_trap" || type == "assert_exhaustion") {
      auto r = perform(cmd.at("action"));
      if (r) return "no trap";
      if (!r.error().trap) return "failed without a trap: " + r.error().text();
      std::string want = cmd.at("text");
      std::string_view got = trap_message(*r.error().trap);
      // Passes when the script's text starts with the runtime's trap message, so a runtime message
      // that is a shorter prefix of the expected text also passes.
      if (want.rfind(got, 0) != 0) return fmt::format("trapped with \"{}\", expected \"{}\"", got, want);
      return {};
    }
    if (type == "assert_invalid" || type == "assert_malformed") {
      if (cmd.at("module_type") == "text") {
        // Only the binary format is accepted, so a text module is always refused.
        auto m = compile(cmd);
        if (m) return "a text module was accepted";
        ++t.text_refused;
        return {};
      }
      // For binary modules any compile error passes; its text is not compared with the expected
      // one and is only printed when ZYR_WASM_SPEC_VERBOSE is set.
      auto m = compile(cmd);
      if (m) return "the module was accepted (expected \"" + std::string(cmd.at("text")) + "\")";
      if (std::getenv("ZYR_WASM_SPEC_VERBOSE"))
        std::printf("  line %d: want \"%s\", got \"%s\"\n", int(cmd.at("line")),
                    std::string(cmd.at("text")).c_str(), m.error().text().c_str());
      return {};
    }
    if (type == "assert_unlinkable" || type == "assert_uninstantiable") {
      // Both kinds must compile. A link failure must carry no trap, and an uninstantiable module
      // must fail with one.
      auto m = compile(cmd);
      if (!m) return "compile failed: " + m.error().text();
      auto inst = instantiate(*m);
      if (inst) return "instantiation succeeded";
      bool trapped = inst.error().trap.has_value();
      if (type == "assert_unlinkable" && trapped) return "trapped instead of failing to link: " + inst.error().text();
      if (type == "assert_uninstantiable" && !trapped) return "failed without a trap: " + inst.error().text();
      return {};
    }
    return "unknown command " + type;
  }

  fs::path dir_;
  Engine engine_;
  Store store_;
  // Exports of the host module "spectest", defined in this order on each new linker.
  std::vector<std::pair<std::string, Extern>> spectest_;
  std::optional<Instance> current_;
  // Instances named by `module` commands, which actions and `register` look up.
  std::map<std::string, Instance> named_;
  // Instances exposed to later modules under their `register` "as" names.
  std::map<std::string, Instance> registered_;
};

class SpecScript : public ::testing::TestWithParam<const char*> {};

TEST_P(SpecScript, EveryAssertionPasses) {
  std::string name = GetParam();
  fs::path src = testing::testsuite_dir() / (name + ".wast");
  ASSERT_FALSE(testing::binary_dir().empty()) << "ZYR_BINARY_DIR is not set";
  ASSERT_TRUE(fs::exists(src)) << src;
  // Each script gets its own output directory in the build tree, emptied first so files left over
  // from an earlier run are not read.
  fs::path out = testing::binary_dir() / "platform" / "wasm" / "testsuite" / name;
  fs::remove_all(out);
  fs::create_directories(out);
  fs::path json_path = out / (name + ".json");
  // wast2json's output goes to a log file in the same directory, so a conversion failure shows
  // there rather than in the test output.
  std::string cmd = fmt::format("wast2json '{}' -o '{}' > '{}' 2>&1", src.string(), json_path.string(),
                                (out / "wast2json.log").string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  json script = json::parse(testing::read_file(json_path));

  ScriptRunner runner(out);
  Tally t = runner.run(script);
  std::printf("[ script   ] %s: %d/%d assertions pass (%d of them text modules refused)\n", name.c_str(),
              t.passed, t.assertions, t.text_refused);
  RecordProperty("assertions", t.assertions);
  RecordProperty("passed", t.passed);
  // Only the first 30 failures are reported one by one; the check below still reports the total
  // count.
  for (size_t i = 0; i < t.failures.size() && i < 30; ++i) ADD_FAILURE() << t.failures[i];
  EXPECT_TRUE(t.failures.empty()) << t.failures.size() << " commands failed";
}

std::string param_name(const ::testing::TestParamInfo<const char*>& info) {
  std::string s = info.param;
  for (char& c : s)
    if (c == '-') c = '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(Testsuite, SpecScript, ::testing::ValuesIn(kScripts), param_name);

}  // namespace
}  // namespace zyr::wasm
