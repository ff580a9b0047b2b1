// Every numeric operator on random and awkward inputs, run by this runtime and by
// Node's built-in WebAssembly as an independent oracle. Floats cross as bit patterns
// (reinterpreted inside the module) so that nothing is lost on the JavaScript side.
// Skipped where node is not installed.

#include "platform/wasm/wasm.hpp"
#include "support/files.hpp"
#include "support/wat.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <random>

namespace zyr::wasm {
namespace {

using json = nlohmann::json;

// params and result form the exported wasm signature. Float operands and results appear as I32 or
// I64, because they cross as bits.
struct OpCase {
  std::string name;
  std::string body;  // wat instructions over (local.get 0) and (local.get 1)
  std::vector<ValType> params;
  ValType result;
};

// f32 and f64 values travel as i32 and i64 bits.
std::string to_float(const char* t, int i) {
  // Yields a wat expression that reads integer local i as a float of type t.
  return std::string(t) == "f32" ? fmt::format("(f32.reinterpret_i32 (local.get {}))", i)
                                 : fmt::format("(f64.reinterpret_i64 (local.get {}))", i);
}

// Exports 132 functions, every one taking and returning integers only. Float inputs pass through
// to_float and float results through wrap_result, so the JavaScript side never handles a float
// value and cannot alter a NaN payload.
std::vector<OpCase> operator_cases() {
  std::vector<OpCase> out;
  using V = ValType;
  // Maps f32 to I32 and f64 to I64, the integer type carrying its bits.
  auto bits_type = [](const std::string& t) { return t == "i32" || t == "f32" ? V::I32 : V::I64; };
  auto operand = [&](const std::string& t, int i) {
    return t[0] == 'f' ? to_float(t.c_str(), i) : fmt::format("(local.get {})", i);
  };
  // Every float result body therefore begins with "(i32.reinterpret_f" or "(i64.reinterpret_f",
  // which the test uses later to spot float results.
  auto wrap_result = [](const std::string& t, const std::string& e) {
    if (t == "f32") return "(i32.reinterpret_f32 " + e + ")";
    if (t == "f64") return "(i64.reinterpret_f64 " + e + ")";
    return e;
  };
  for (std::string t : {"i32", "i64"}) {
    for (std::string op : {"add", "sub", "mul", "div_s", "div_u", "rem_s", "rem_u", "and", "or", "xor", "shl",
                           "shr_s", "shr_u", "rotl", "rotr"})
      out.push_back({t + "." + op, fmt::format("({}.{} (local.get 0) (local.get 1))", t, op),
                     {bits_type(t), bits_type(t)}, bits_type(t)});
    // Comparisons return i32 even for i64 operands.
    for (std::string op : {"eq", "ne", "lt_s", "lt_u", "gt_s", "gt_u", "le_s", "le_u", "ge_s", "ge_u"})
      out.push_back({t + "." + op, fmt::format("({}.{} (local.get 0) (local.get 1))", t, op),
                     {bits_type(t), bits_type(t)}, V::I32});
    std::vector<std::string> unary = {"clz", "ctz", "popcnt", "extend8_s", "extend16_s"};
    // extend32_s exists only for i64.
    if (t == "i64") unary.push_back("extend32_s");
    for (const auto& op : unary)
      out.push_back({t + "." + op, fmt::format("({}.{} (local.get 0))", t, op), {bits_type(t)}, bits_type(t)});
    out.push_back({t + ".eqz", fmt::format("({}.eqz (local.get 0))", t), {bits_type(t)}, V::I32});
  }
  for (std::string t : {"f32", "f64"}) {
    for (std::string op : {"add", "sub", "mul", "div", "min", "max", "copysign"})
      out.push_back({t + "." + op,
                     wrap_result(t, fmt::format("({}.{} {} {})", t, op, operand(t, 0), operand(t, 1))),
                     {bits_type(t), bits_type(t)}, bits_type(t)});
    // Float comparisons already return i32, so they are not wrapped.
    for (std::string op : {"eq", "ne", "lt", "gt", "le", "ge"})
      out.push_back({t + "." + op, fmt::format("({}.{} {} {})", t, op, operand(t, 0), operand(t, 1)),
                     {bits_type(t), bits_type(t)}, V::I32});
    for (std::string op : {"abs", "neg", "ceil", "floor", "trunc", "nearest", "sqrt"})
      out.push_back({t + "." + op, wrap_result(t, fmt::format("({}.{} {})", t, op, operand(t, 0))),
                     {bits_type(t)}, bits_type(t)});
  }
  // Conversions: name, from, to.
  const char* conv[][3] = {
      {"i32.wrap_i64", "i64", "i32"},          {"i64.extend_i32_s", "i32", "i64"},
      {"i64.extend_i32_u", "i32", "i64"},      {"i32.trunc_f32_s", "f32", "i32"},
      {"i32.trunc_f32_u", "f32", "i32"},       {"i32.trunc_f64_s", "f64", "i32"},
      {"i32.trunc_f64_u", "f64", "i32"},       {"i64.trunc_f32_s", "f32", "i64"},
      {"i64.trunc_f32_u", "f32", "i64"},       {"i64.trunc_f64_s", "f64", "i64"},
      {"i64.trunc_f64_u", "f64", "i64"},       {"i32.trunc_sat_f32_s", "f32", "i32"},
      {"i32.trunc_sat_f32_u", "f32", "i32"},   {"i32.trunc_sat_f64_s", "f64", "i32"},
      {"i32.trunc_sat_f64_u", "f64", "i32"},   {"i64.trunc_sat_f32_s", "f32", "i64"},
      {"i64.trunc_sat_f32_u", "f32", "i64"},   {"i64.trunc_sat_f64_s", "f64", "i64"},
      {"i64.trunc_sat_f64_u", "f64", "i64"},   {"f32.convert_i32_s", "i32", "f32"},
      {"f32.convert_i32_u", "i32", "f32"},     {"f32.convert_i64_s", "i64", "f32"},
      {"f32.convert_i64_u", "i64", "f32"},     {"f64.convert_i32_s", "i32", "f64"},
      {"f64.convert_i32_u", "i32", "f64"},     {"f64.convert_i64_s", "i64", "f64"},
      {"f64.convert_i64_u", "i64", "f64"},     {"f32.demote_f64", "f64", "f32"},
      {"f64.promote_f32", "f32", "f64"},
  };
  // Column 1 is the operand type and column 2 the result type; the result is wrapped only when it
  // is a float.
  for (auto& c : conv)
    out.push_back({c[0], wrap_result(c[2], fmt::format("({} {})", c[0], operand(c[1], 0))), {bits_type(c[1])},
                   bits_type(c[2])});
  return out;
}

// Awkward 32-bit bit patterns, tried in every pair against each other before the random inputs.
const uint64_t special32[] = {0,          1,          0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 0x7F800000,
                                       0xFF800000, 0x7FC00000, 0xFFC00000, 0x7FA00000, 0x3F800000, 0xBF000000,
                                       0x4F000000, 0xCF000000, 0x4F800000, 0x00000001, 0x3F000000, 0x40200000};
const uint64_t special64[] = {0,
                                       1,
                                       ~uint64_t(0),
                                       uint64_t(1) << 63,
                                       ~(uint64_t(1) << 63),
                                       0x7FF0000000000000,
                                       0xFFF0000000000000,
                                       0x7FF8000000000000,
                                       0x7FF4000000000000,
                                       0x3FF0000000000000,
                                       0x41E0000000000000,
                                       0xC1E0000000200000,
                                       0x43E0000000000000,
                                       0x43F0000000000000,
                                       0x3FE0000000000000,
                                       0x4004000000000000,
                                       0x0000000000000001};

// Picks one of four sources from r % 4: a table entry, a modest number given either as float bits
// or as a truncated integer, a small integer, or raw random bits. The small range reaches 69 for
// i32 and 129 for i64, so shift and rotate counts beyond the width are covered.
uint64_t pick(std::mt19937_64& rng, ValType t) {
  bool i32 = t == ValType::I32;
  uint64_t r = rng();
  switch (r % 4) {
    case 0: return i32 ? special32[(r >> 8) % std::size(special32)] : special64[(r >> 8) % std::size(special64)];
    case 1: {  // numbers of modest size, as floats and as integers
      // d is an integer in [-1000000, 1000000] divided by 1..1000.
      double d = double(int64_t(rng() % 2000001) - 1000000) / double(1 + rng() % 1000);
      if (i32) return (r >> 8) % 2 ? std::bit_cast<uint32_t>(float(d)) : uint32_t(int32_t(d));
      return (r >> 8) % 2 ? std::bit_cast<uint64_t>(d) : uint64_t(int64_t(d));
    }
    case 2: return i32 ? uint32_t(rng() % 70) : rng() % 130;
    default: return i32 ? uint32_t(rng()) : rng();
  }
}

// True when the exponent bits are all set and the mantissa is nonzero. The I32 type means the bits
// are those of an f32.
bool is_nan_bits(uint64_t b, ValType t) {
  if (t == ValType::I32) return (b & 0x7F800000) == 0x7F800000 && (b & 0x007FFFFF);
  return (b & 0x7FF0000000000000) == 0x7FF0000000000000 && (b & 0x000FFFFFFFFFFFFF);
}

TEST(NodeOracle, EveryNumericOperatorAgrees) {
  // Compares against node, so the test cannot run without it.
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  auto cases = operator_cases();
  std::string text = "(module\n";
  // A single module exports op0, op1, ... in case order; both engines call the functions by those
  // names.
  for (size_t i = 0; i < cases.size(); ++i) {
    text += fmt::format("(func (export \"op{}\")", i);
    for (size_t p = 0; p < cases[i].params.size(); ++p) text += fmt::format(" (param {})", val_type_name(cases[i].params[p]));
    text += fmt::format(" (result {}) {})\n", val_type_name(cases[i].result), cases[i].body);
  }
  text += ")";
  auto bytes = testing::wat(text);
  Engine e = *Engine::create();
  auto m = Module::compile(e, bytes);
  ASSERT_TRUE(m) << m.error().text();
  Store s(e);
  auto inst = Linker(e).instantiate(s, *m);
  ASSERT_TRUE(inst);

  // The module, inputs and script are written under the build directory, where node reads them.
  auto dir = testing::binary_dir() / "platform" / "wasm" / "oracle";
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "ops.wasm", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // A fixed seed makes the random inputs repeat from run to run.
  std::mt19937_64 rng(20240611);
  json input = json::array();
  // args[i][k] is the k-th argument list of case i, kept in the same order as the JSON list, so
  // that oracle[i][k] is its answer.
  std::vector<std::vector<std::vector<uint64_t>>> args(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    json list = json::array();
    // Every pair (or every value) of the awkward ones, then random inputs.
    const auto& params = cases[i].params;
    // Two-operand cases have one type for both operands, so the first one chooses the table.
    bool wide = params[0] == ValType::I64;
    size_t ns = wide ? std::size(special64) : std::size(special32);
    auto special = [&](size_t j) { return wide ? special64[j] : special32[j]; };
    for (size_t x = 0; x < ns; ++x) {
      // Two-operand cases get every pair, 18 * 18 = 324 for 32-bit types and 17 * 17 = 289 for
      // 64-bit types; unary cases get each value once. 300 random inputs follow either way.
      for (size_t y = 0; y < (params.size() == 2 ? ns : 1); ++y) {
        std::vector<uint64_t> a = {special(x)};
        if (params.size() == 2) a.push_back(special(y));
        json ja = json::array();
        // Values travel as decimal strings, because JSON numbers lose precision above 2^53.
        for (uint64_t v : a) ja.push_back(std::to_string(v));
        args[i].push_back(a);
        list.push_back(ja);
      }
    }
    for (int k = 0; k < 300; ++k) {
      std::vector<uint64_t> a;
      json ja = json::array();
      for (ValType t : cases[i].params) {
        a.push_back(pick(rng, t));
        ja.push_back(std::to_string(a.back()));
      }
      args[i].push_back(a);
      list.push_back(ja);
    }
    json types = json::array();
    for (ValType t : cases[i].params) types.push_back(std::string(val_type_name(t)));
    input.push_back({{"name", fmt::format("op{}", i)}, {"params", types}, {"result", std::string(val_type_name(cases[i].result))}, {"args", list}});
  }
  std::ofstream(dir / "input.json") << input.dump();
  // The script turns each string into a signed Number for i32 or a BigInt for i64. It writes
  // results as unsigned decimal strings, the same form as the runtime's bits printed below, and
  // writes "trap" for a thrown exception.
  std::ofstream(dir / "oracle.js") << R"JS(
const fs = require('fs');
const [wasm, input, output] = process.argv.slice(2);
const inst = new WebAssembly.Instance(new WebAssembly.Module(fs.readFileSync(wasm)), {});
const out = [];
for (const c of JSON.parse(fs.readFileSync(input))) {
  const f = inst.exports[c.name];
  const results = [];
  for (const a of c.args) {
    const args = a.map((v, i) => c.params[i] === 'i32' ? Number(BigInt.asIntN(32, BigInt(v))) : BigInt.asIntN(64, BigInt(v)));
    try {
      const r = f(...args);
      results.push(c.result === 'i32' ? String(r >>> 0) : BigInt.asUintN(64, r).toString());
    } catch (e) {
      results.push('trap');
    }
  }
  out.push(results);
}
fs.writeFileSync(output, JSON.stringify(out));
)JS";
  std::string cmd = fmt::format("node '{}' '{}' '{}' '{}'", (dir / "oracle.js").string(), (dir / "ops.wasm").string(),
                                (dir / "input.json").string(), (dir / "output.json").string());
  // A nonzero exit means node failed, so no oracle output exists to compare.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  json oracle = json::parse(testing::read_file(dir / "output.json"));

  int compared = 0, failures = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    auto f = *inst->get_func(fmt::format("op{}", i));
    // Float results are recognised by the outer reinterpret that wrap_result added.
    bool float_result = cases[i].body.rfind("(i32.reinterpret_f", 0) == 0 || cases[i].body.rfind("(i64.reinterpret_f", 0) == 0;
    for (size_t k = 0; k < args[i].size(); ++k) {
      std::vector<Value> vals;
      for (size_t p = 0; p < args[i][k].size(); ++p) vals.push_back(Value{cases[i].params[p], args[i][k][p]});
      auto r = f.call(vals);
      std::string want = oracle[i][k];
      std::string got = r ? std::to_string((*r)[0].bits) : "trap";
      ++compared;
      if (want == got) continue;
      // Which NaN an operation returns is left open; any NaN matches any NaN.
      if (float_result && r && want != "trap" && is_nan_bits(std::stoull(want), cases[i].result) &&
          is_nan_bits((*r)[0].bits, cases[i].result))
        continue;
      // Every mismatch is counted, but only the first 20 are reported with their inputs.
      if (failures++ < 20) {
        std::string in;
        for (uint64_t a : args[i][k]) in += fmt::format(" {:#x}", a);
        ADD_FAILURE() << cases[i].name << in << ": node " << want << ", runtime " << got;
      }
    }
  }
  EXPECT_EQ(failures, 0) << "of " << compared << " calls";
}

}  // namespace
}  // namespace zyr::wasm
