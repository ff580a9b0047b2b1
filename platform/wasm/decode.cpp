// Decoding of the binary module format: sections, index spaces, segments, constant
// expressions, with the format's malformedness and the module-level validity rules.

#include "platform/wasm/module.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>

namespace zyr::wasm::detail {

// Throws a CompileError of kind Malformed, for bytes that break the binary encoding itself.
// `invalid` below throws kind Invalid, for well-formed input that breaks a validity rule or uses
// an unsupported feature. Both carry a byte offset into the whole module. Both always throw, so
// code after a call to either runs only when its check passed.
void malformed(size_t offset, std::string message) {
  throw CompileError{CompileError::Kind::Malformed, std::move(message), offset, std::nullopt};
}

void invalid(size_t offset, std::string message) {
  throw CompileError{CompileError::Kind::Invalid, std::move(message), offset, std::nullopt};
}

// Reads the byte at the absolute position pos_ and advances. A position at end_ goes to fail
// instead of being read, so a Reader bounded to a section never reads past that section.
uint8_t Reader::u8() {
  if (pos_ >= end_) fail("unexpected end");
  return all_[pos_++];
}

// Same bound check as u8, but leaves pos_ where it is.
uint8_t Reader::peek() {
  if (pos_ >= end_) fail("unexpected end");
  return all_[pos_];
}

// Unsigned LEB128 of at most five bytes: seven payload bits per byte, least significant group
// first. Example: E5 8E 26 gives 0x65 | 0x0E<<7 | 0x26<<14 = 624485.
uint32_t Reader::u32() {
  uint32_t result = 0;
  for (int i = 0; i < 5; ++i) {
    uint8_t b = u8();
    // The fifth byte supplies only bits 28 to 31, so its upper four bits must be clear. A set
    // continuation bit would mean a sixth byte; any other high bit means a value above 2^32-1.
    if (i == 4 && (b & 0xF0) != 0) {
      if (b & 0x80) fail("integer representation too long");
      fail("integer too large");
    }
    result |= uint32_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return result;
  }
  fail("integer representation too long");
}

// Signed LEB128 into 32 bits. The byte layout is the same as u32; afterwards the last byte's 0x40
// bit is copied into every higher bit.
int32_t Reader::s32() {
  uint32_t result = 0;
  for (int i = 0; i < 5; ++i) {
    uint8_t b = u8();
    if (i == 4) {
      if (b & 0x80) fail("integer representation too long");
      // The unused high bits must repeat the sign bit.
      uint8_t rest = b & 0x70;
      // Bit 31 of the result is bit 3 of the fifth byte. Example: INT32_MIN is 80 80 80 80 78,
      // where 0x70 repeats the set sign bit.
      bool negative = (b & 0x08) != 0;
      if (rest != (negative ? 0x70 : 0x00)) fail("integer too large");
    }
    result |= uint32_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      int shift = 7 * (i + 1);
      // Sign extension is only needed when fewer than five bytes were read. Example: the single
      // byte 7F yields 0x7F with shift 7; bit 0x40 is set, so the result becomes 0xFFFFFFFF, that
      // is -1. After five bytes the shift is 35 and bit 31 already came from the data.
      if (shift < 32 && (b & 0x40)) result |= ~uint32_t(0) << shift;
      return int32_t(result);
    }
  }
  fail("integer representation too long");
}

// 33-bit signed value. The fifth byte holds bits 28 to 32, with bit 32 as its 0x10 bit, and the
// two bits above it must repeat that sign. The result is at most 35 bits wide, so the shift below
// needs no guard against 64.
int64_t Reader::s33() {
  uint64_t result = 0;
  for (int i = 0; i < 5; ++i) {
    uint8_t b = u8();
    if (i == 4) {
      if (b & 0x80) fail("integer representation too long");
      uint8_t rest = b & 0x60;
      bool negative = (b & 0x10) != 0;
      if (rest != (negative ? 0x60 : 0x00)) fail("integer too large");
    }
    result |= uint64_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      int shift = 7 * (i + 1);
      if (b & 0x40) result |= ~uint64_t(0) << shift;
      return int64_t(result);
    }
  }
  fail("integer representation too long");
}

// Signed LEB128 of at most ten bytes: nine bytes give 63 bits, and the tenth byte supplies only
// bit 63.
int64_t Reader::s64() {
  uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    uint8_t b = u8();
    if (i == 9) {
      if (b & 0x80) fail("integer representation too long");
      // Only the lowest bit is used; the rest must repeat it.
      uint8_t rest = b & 0x7E;
      bool negative = (b & 0x01) != 0;
      if (rest != (negative ? 0x7E : 0x00)) fail("integer too large");
    }
    result |= uint64_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      int shift = 7 * (i + 1);
      // With ten bytes the shift is 70 and all 64 bits are already filled, so the guard keeps the
      // shift within range.
      if (shift < 64 && (b & 0x40)) result |= ~uint64_t(0) << shift;
      return int64_t(result);
    }
  }
  fail("integer representation too long");
}

// Four bytes, little-endian, read through bytes() so the bound is checked first. Used for the
// binary version and for the raw bits of f32 constants.
uint32_t Reader::fixed32() {
  auto b = bytes(4);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The low word comes first, matching the little-endian byte order of f64 constants.
uint64_t Reader::fixed64() {
  uint64_t lo = fixed32();
  uint64_t hi = fixed32();
  return lo | hi << 32;
}

std::span<const uint8_t> Reader::bytes(size_t n) {
  // Compares n with the remaining length, so a length larger than what is left fails without ever
  // forming an out-of-range position.
  if (n > end_ - pos_) fail("unexpected end");
  // The returned span points into the module bytes; nothing is copied here.
  auto s = all_.subspan(pos_, n);
  pos_ += n;
  return s;
}

// Accepts only shortest-form UTF-8 of Unicode scalar values. Lead bytes C2-DF, E0-EF and F0-F4
// start sequences of two, three and four bytes. C0, C1, F5-FF and stray continuation bytes are
// rejected at once.
bool is_valid_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // n continuation bytes must remain after the lead byte at i. Because i < size, the subtraction
    // cannot wrap.
    if (s.size() - i - 1 < n) return false;
    for (size_t k = 1; k <= n; ++k) {
      uint8_t t = s[i + k];
      if ((t & 0xC0) != 0x80) return false;
      cp = cp << 6 | (t & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, values above U+10FFFF and UTF-16 surrogates.
    // Examples: E0 80 80 decodes to 0, which is below 0x800; ED A0 80 decodes to 0xD800; F4 90 80
    // 80 decodes to 0x110000. All three are rejected.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Reads a length-prefixed name. The error offset pos_ - n points at the first byte of the string,
// just after its length.
std::string Reader::name() {
  uint32_t n = u32();
  auto b = bytes(n);
  if (!is_valid_utf8(b)) malformed(pos_ - n, "malformed UTF-8 encoding");
  return std::string(b.begin(), b.end());
}

// Number types and the two reference types are stored as their encoding byte. The SIMD type counts
// as an unsupported feature (Invalid), not as an unknown byte (Malformed).
ValType read_val_type(Reader& r) {
  size_t at = r.pos();
  uint8_t b = r.u8();
  switch (b) {
    case 0x7F: case 0x7E: case 0x7D: case 0x7C: case 0x70: case 0x6F:
      return ValType(b);
    case 0x7B:
      invalid(at, "unsupported feature: SIMD (type v128)");
    default:
      malformed(at, fmt::format("malformed value type 0x{:02x}", b));
  }
}

// Only funcref (0x70) and externref (0x6F) pass; tables, element segments and ref.null use this.
ValType read_ref_type(Reader& r) {
  size_t at = r.pos();
  uint8_t b = r.u8();
  if (b == 0x70 || b == 0x6F) return ValType(b);
  malformed(at, "malformed reference type");
}

namespace {

constexpr uint32_t kMaxPages = 65536;

// Flag 0 means a minimum only; flag 1 means a minimum and a maximum. For memories, the flag values
// of shared and 64-bit memories get their own Invalid errors first. Any remaining flag above 1 is
// then Malformed, and tables go straight to that rejection.
Limits read_limits(Reader& r, bool memory) {
  size_t at = r.pos();
  uint8_t flags = r.u8();
  if (memory) {
    if (flags == 0x02 || flags == 0x03) invalid(at, "unsupported feature: shared memories (threads)");
    if (flags >= 0x04 && flags <= 0x07) invalid(at, "unsupported feature: 64-bit memories");
  }
  if (flags > 1) malformed(at, "integer too large");
  Limits l;
  l.min = r.u32();
  if (flags == 1) l.max = r.u32();
  return l;
}

// Sizes are in pages. Both bounds are checked before min is compared with max, so min 70000 with
// max 10 reports the page cap.
void check_memory_limits(const Limits& l, size_t at) {
  if (l.min > kMaxPages) invalid(at, "memory size must be at most 65536 pages (4GiB)");
  if (l.max && *l.max > kMaxPages) invalid(at, "memory size must be at most 65536 pages (4GiB)");
  if (l.max && l.min > *l.max) invalid(at, "size minimum must not be greater than maximum");
}

void check_table_limits(const Limits& l, size_t at) {
  if (l.max && l.min > *l.max) invalid(at, "size minimum must not be greater than maximum");
}

TableType read_table_type(Reader& r) {
  TableType t;
  t.element = read_ref_type(r);
  // Limit errors point at the flags byte, which follows the reference type.
  size_t at = r.pos();
  t.limits = read_limits(r, false);
  check_table_limits(t.limits, at);
  return t;
}

MemoryType read_memory_type(Reader& r) {
  size_t at = r.pos();
  MemoryType m;
  m.limits = read_limits(r, true);
  check_memory_limits(m.limits, at);
  return m;
}

GlobalType read_global_type(Reader& r) {
  GlobalType g;
  g.type = read_val_type(r);
  size_t at = r.pos();
  uint8_t m = r.u8();
  if (m > 1) malformed(at, "malformed mutability");
  g.is_mutable = m == 1;
  return g;
}

// Single-use decoder. run walks the sections and fills m_, and each section handler checks indices
// against what earlier sections already added. refs_ gathers function indices named outside code
// bodies.
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // Steps in order: magic and version, then each section, then cross-section consistency checks,
  // then finish. Every failure throws, so a returned ModuleDesc has passed all of them.
  ModuleDesc run() {
    Reader r(bytes_, 0, bytes_.size());
    static constexpr uint8_t kMagic[4] = {0x00, 0x61, 0x73, 0x6D};
    // All four magic bytes must match before anything else is read.
    if (bytes_.size() < 4 || !std::equal(kMagic, kMagic + 4, bytes_.begin()))
      malformed(0, "magic header not detected (only the binary module format is accepted)");
    r.bytes(4);
    // Checked up front, so a truncated version field is reported at offset 4 rather than by the
    // reader.
    if (bytes_.size() < 8) malformed(4, "unexpected end");
    if (r.fixed32() != 1) malformed(4, "unknown binary version");

    // Non-custom sections in their required order.
    static constexpr uint8_t kOrder[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 10, 11};
    // Holds the kOrder index of the last non-custom section. Each new section must rank strictly
    // higher, so both a misplaced and a repeated section fail. Example: data count (rank 9) after
    // code (rank 10) fails, since 9 <= 10.
    int last_rank = -1;
    bool saw_function = false, saw_code = false;
    while (!r.at_end()) {
      size_t section_at = r.pos();
      uint8_t id = r.u8();
      uint32_t size = r.u32();
      size_t begin = r.pos();
      // Compared with the remaining bytes so begin + size cannot overflow; for example, 10 bytes
      // left and size 11 is out of bounds. This check runs before the id is examined.
      if (size > bytes_.size() - begin) malformed(begin, "length out of bounds");
      size_t end = begin + size;
      // The tag section id counts as an unsupported feature; any larger id is plain Malformed.
      if (id == 13) invalid(section_at, "unsupported feature: exception handling (tag section)");
      if (id > 12) malformed(section_at, "malformed section id");
      if (id != 0) {
        // Every id from 1 to 12 appears in kOrder, so rank is 0 to 11.
        int rank = int(std::find(std::begin(kOrder), std::end(kOrder), id) - std::begin(kOrder));
        if (rank <= last_rank) malformed(section_at, "unexpected content after last section");
        last_rank = rank;
      }
      // Each handler reads through a Reader bounded to its own section, so it cannot run into the
      // next one. Positions remain absolute within the module.
      Reader s(bytes_, begin, end);
      switch (id) {
        case 0: custom(s); break;
        case 1: types(s); break;
        case 2: imports(s); break;
        case 3: functions(s); saw_function = true; break;
        case 4: tables(s); break;
        case 5: memories(s); break;
        case 6: globals(s); break;
        case 7: exports(s); break;
        case 8: start(s); break;
        case 9: elements(s); break;
        case 10: code(s); saw_code = true; break;
        case 11: data(s); break;
        case 12: data_count(s); break;
      }
      // Custom sections are left out of this check because custom() consumes up to the end.
      if (id != 0 && s.pos() != end) malformed(s.pos(), "section size mismatch");
      // The outer reader resumes at the declared end, however the section was parsed.
      r = Reader(bytes_, end, bytes_.size());
    }
    // A function section with entries requires a code section. A code section without a function
    // section is caught by the count check in code().
    size_t own_funcs = m_.funcs.size() - m_.imported_funcs;
    if (!saw_code && own_funcs != 0)
      malformed(bytes_.size(), "function and code section have inconsistent lengths");
    (void)saw_function;
    // Catches a data count section with no data section: datas stays empty, so a nonzero count
    // fails here.
    if (m_.data_count && *m_.data_count != m_.datas.size())
      malformed(bytes_.size(), "data count and data section have inconsistent lengths");
    finish();
    return std::move(m_);
  }

 private:
  // Only the name has to be valid; the payload is skipped unread.
  void custom(Reader& s) {
    s.name();
    s.bytes(s.end() - s.pos());
  }

  void types(Reader& s) {
    uint32_t n = s.u32();
    for (uint32_t i = 0; i < n; ++i) {
      size_t at = s.pos();
      uint8_t form = s.u8();
      // Only function types (form 0x60) are accepted.
      if (form != 0x60) malformed(at, "integer representation too long");
      FuncType t;
      uint32_t np = s.u32();
      for (uint32_t k = 0; k < np; ++k) t.params.push_back(read_val_type(s));
      uint32_t nr = s.u32();
      for (uint32_t k = 0; k < nr; ++k) t.results.push_back(read_val_type(s));
      m_.types.push_back(std::move(t));
    }
  }

  // Type indices refer only to the type section, which precedes every section that names one.
  void check_type_index(uint32_t idx, size_t at) {
    if (idx >= m_.types.size()) invalid(at, fmt::format("unknown type {}", idx));
  }

  // Imported entries enter each index space ahead of defined ones, because the import section must
  // come before the function, table, memory and global sections. The imported_* counters mark
  // where defined entries begin.
  void imports(Reader& s) {
    uint32_t n = s.u32();
    for (uint32_t i = 0; i < n; ++i) {
      Import im;
      im.module = s.name();
      im.field = s.name();
      size_t at = s.pos();
      uint8_t kind = s.u8();
      switch (kind) {
        case 0: {
          im.kind = ExternKind::Func;
          size_t tat = s.pos();
          im.func_type = s.u32();
          check_type_index(im.func_type, tat);
          m_.funcs.push_back(im.func_type);
          ++m_.imported_funcs;
          break;
        }
        case 1:
          im.kind = ExternKind::Table;
          im.table = read_table_type(s);
          m_.tables.push_back(im.table);
          ++m_.imported_tables;
          break;
        case 2:
          im.kind = ExternKind::Memory;
          im.memory = read_memory_type(s);
          m_.memories.push_back(im.memory);
          ++m_.imported_memories;
          break;
        case 3:
          im.kind = ExternKind::Global;
          im.global = read_global_type(s);
          m_.globals.push_back(im.global);
          ++m_.imported_globals;
          break;
        case 4:
          invalid(at, "unsupported feature: exception handling (tag import)");
        default:
          malformed(at, "malformed import kind");
      }
      m_.imports.push_back(std::move(im));
    }
  }

  void functions(Reader& s) {
    uint32_t n = s.u32();
    for (uint32_t i = 0; i < n; ++i) {
      size_t at = s.pos();
      uint32_t t = s.u32();
      check_type_index(t, at);
      // Each entry declares the type of a defined function; code() later checks that the body
      // count matches.
      m_.funcs.push_back(t);
    }
  }

  void tables(Reader& s) {
    uint32_t n = s.u32();
    for (uint32_t i = 0; i < n; ++i) m_.tables.push_back(read_table_type(s));
  }

  void memories(Reader& s) {
    uint32_t n = s.u32();
    for (uint32_t i = 0; i < n; ++i) m_.memories.push_back(read_memory_type(s));
  }

  void globals(Reader& s) {
    uint32_t n = s.u32();
    for (uint32_t i = 0; i < n; ++i) {
      GlobalType g = read_global_type(s);
      // The initializer is read before this global is added, and only imported globals are visible
      // to it. A defined global therefore cannot read itself or any other defined global.
      ConstExpr e = const_expr(s, g.type, m_.imported_globals);
      m_.globals.push_back(g);
      m_.global_inits.push_back(e);
    }
  }

  void exports(Reader& s) {
    uint32_t n = s.u32();
    // Export names must be unique across all kinds.
    std::set<std::string> names;
    for (uint32_t i = 0; i < n; ++i) {
      Export e;
      size_t at = s.pos();
      e.name = s.name();
      size_t kat = s.pos();
      uint8_t kind = s.u8();
      if (kind > 3) {
        if (kind == 4) invalid(kat, "unsupported feature: exception handling (tag export)");
        malformed(kat, "malformed export kind");
      }
      e.kind = ExternKind(kind);
      size_t iat = s.pos();
      e.index = s.u32();
      check_index(e.kind, e.index, iat);
      // An exported function counts as referenced for declared_refs.
      if (e.kind == ExternKind::Func) refs_.push_back(e.index);
      // Checked after the index, so a bad index is reported before a duplicate name.
      if (!names.insert(e.name).second) invalid(at, "duplicate export name");
      m_.exports.push_back(std::move(e));
    }
  }

  // Compares with the current length of each index space, which covers imports and every entry
  // that earlier sections defined.
  void check_index(ExternKind kind, uint32_t index, size_t at) {
    switch (kind) {
      case ExternKind::Func:
        if (index >= m_.funcs.size()) invalid(at, fmt::format("unknown function {}", index));
        break;
      case ExternKind::Table:
        if (index >= m_.tables.size()) invalid(at, fmt::format("unknown table {}", index));
        break;
      case ExternKind::Memory:
        if (index >= m_.memories.size()) invalid(at, fmt::format("unknown memory {}", index));
        break;
      case ExternKind::Global:
        if (index >= m_.globals.size()) invalid(at, fmt::format("unknown global {}", index));
        break;
    }
  }

  void start(Reader& s) {
    size_t at = s.pos();
    uint32_t f = s.u32();
    check_index(ExternKind::Func, f, at);
    const FuncType& t = m_.types[m_.funcs[f]];
    // The start function must take no parameters and return no results.
    if (!t.params.empty() || !t.results.empty()) invalid(at, "start function");
    m_.start = f;
  }

  void elements(Reader& s) {
    uint32_t n = s.u32();
    for (uint32_t i = 0; i < n; ++i) {
      size_t at = s.pos();
      // Bit 0 marks a segment that is not active: passive, or declarative when bit 1 is also set.
      // Bit 1 gives an active segment an explicit table index. Bit 2 makes the items constant
      // expressions instead of function indices.
      uint32_t flags = s.u32();
      if (flags > 7) malformed(at, "malformed elements segment kind");
      ElemSegment seg;
      bool passive_or_declarative = flags & 1;
      bool explicit_table = flags & 2;
      bool exprs = flags & 4;
      if (!passive_or_declarative) {
        seg.mode = SegmentMode::Active;
        if (explicit_table) {
          size_t tat = s.pos();
          seg.table = s.u32();
          check_index(ExternKind::Table, seg.table, tat);
        } else {
          // Flags 0 and 4 imply table 0, which must exist.
          seg.table = 0;
          if (m_.tables.empty()) invalid(at, "unknown table 0");
        }
        // The table offset must be an i32 constant expression.
        seg.offset = const_expr(s, ValType::I32, m_.imported_globals);
      } else {
        seg.mode = explicit_table ? SegmentMode::Declarative : SegmentMode::Passive;
      }
      // Flags 1-3 and 5-7 name their element kind or type; 0 and 4 mean funcref.
      if (passive_or_declarative || explicit_table) {
        if (exprs) {
          seg.type = read_ref_type(s);
        } else {
          size_t kat = s.pos();
          // The element kind byte must be 0x00, which means funcref.
          if (s.u8() != 0x00) malformed(kat, "malformed element kind");
          seg.type = ValType::FuncRef;
        }
      } else {
        seg.type = ValType::FuncRef;
      }
      uint32_t count = s.u32();
      for (uint32_t k = 0; k < count; ++k) {
        if (exprs) {
          seg.items.push_back(const_expr(s, seg.type, m_.imported_globals));
        } else {
          size_t fat = s.pos();
          uint32_t f = s.u32();
          check_index(ExternKind::Func, f, fat);
          // Plain function indices become ref.func expressions, so every segment's items take one
          // form.
          ConstExpr e;
          e.kind = ConstExpr::Kind::RefFunc;
          e.type = ValType::FuncRef;
          e.index = f;
          refs_.push_back(f);
          seg.items.push_back(e);
        }
      }
      // Example: flags 2 naming an externref table with function indices gives funcref items, so
      // the segment fails here.
      if (seg.mode == SegmentMode::Active && m_.tables[seg.table].element != seg.type)
        invalid(at, "type mismatch");
      m_.elems.push_back(std::move(seg));
    }
  }

  // Bodies are only located here, not decoded. Each body is recorded as its absolute offset and
  // size, and s.bytes fails if a body runs past the section.
  void code(Reader& s) {
    size_t at = s.pos();
    uint32_t n = s.u32();
    // The body count must equal the number of defined functions declared by the function section.
    if (n != m_.funcs.size() - m_.imported_funcs)
      malformed(at, "function and code section have inconsistent lengths");
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t size = s.u32();
      size_t begin = s.pos();
      s.bytes(size);
      m_.bodies.push_back({begin, size});
    }
  }

  void data(Reader& s) {
    size_t at = s.pos();
    uint32_t n = s.u32();
    // Compared with a preceding data count section before any segment is read.
    if (m_.data_count && *m_.data_count != n)
      malformed(at, "data count and data section have inconsistent lengths");
    for (uint32_t i = 0; i < n; ++i) {
      size_t sat = s.pos();
      uint32_t flags = s.u32();
      DataSegment seg;
      if (flags == 1) {
        seg.mode = SegmentMode::Passive;
      } else if (flags == 0 || flags == 2) {
        seg.mode = SegmentMode::Active;
        if (flags == 2) {
          size_t mat = s.pos();
          seg.memory = s.u32();
          // A nonzero index that exists is reported as an unsupported feature. A nonzero index
          // that does not exist falls through to the unknown-memory error.
          if (seg.memory != 0 && seg.memory < m_.memories.size())
            invalid(mat, "unsupported feature: multiple memories");
          check_index(ExternKind::Memory, seg.memory, mat);
        } else if (m_.memories.empty()) {
          // Flag 0 implies memory 0, which must exist.
          invalid(sat, "unknown memory 0");
        }
        seg.offset = const_expr(s, ValType::I32, m_.imported_globals);
      } else {
        malformed(sat, "malformed data segment kind");
      }
      uint32_t len = s.u32();
      auto b = s.bytes(len);
      // The segment bytes are copied into the descriptor.
      seg.bytes.assign(b.begin(), b.end());
      m_.datas.push_back(std::move(seg));
    }
  }

  // The count is only recorded here; data() and run() compare it with the data section.
  void data_count(Reader& s) { m_.data_count = s.u32(); }

  // One constant instruction of type `expected`, then `end`. Constant expressions see
  // the imported globals only.
  ConstExpr const_expr(Reader& s, ValType expected, uint32_t visible_globals) {
    // Errors about the expression's result point at its first byte.
    size_t at = s.pos();
    // Each constant instruction pushes one value, and no operator consumes values. So `end`
    // rejects any expression of more than one instruction: i32.const 1 i32.const 2 end leaves two
    // values and fails as a type mismatch.
    std::vector<ConstExpr> stack;
    for (;;) {
      size_t op_at = s.pos();
      uint8_t op = s.u8();
      ConstExpr e;
      switch (op) {
        case 0x0B: {
          if (stack.size() != 1 || stack[0].type != expected) invalid(at, "type mismatch");
          return stack[0];
        }
        case 0x41: e.type = ValType::I32; e.bits = uint32_t(s.s32()); break;
        case 0x42: e.type = ValType::I64; e.bits = uint64_t(s.s64()); break;
        // Float constants keep their raw bits, so NaN payloads survive.
        case 0x43: e.type = ValType::F32; e.bits = s.fixed32(); break;
        case 0x44: e.type = ValType::F64; e.bits = s.fixed64(); break;
        case 0xD0:
          e.kind = ConstExpr::Kind::RefNull;
          // ref.null takes its reference type from the byte that follows.
          e.type = read_ref_type(s);
          break;
        case 0xD2: {
          e.kind = ConstExpr::Kind::RefFunc;
          e.type = ValType::FuncRef;
          size_t fat = s.pos();
          e.index = s.u32();
          check_index(ExternKind::Func, e.index, fat);
          // ref.func in any constant expression marks the function as referenced.
          refs_.push_back(e.index);
          break;
        }
        case 0x23: {
          e.kind = ConstExpr::Kind::GlobalGet;
          size_t gat = s.pos();
          e.index = s.u32();
          if (e.index >= visible_globals) invalid(gat, fmt::format("unknown global {}", e.index));
          // Only immutable globals may be read, and the result takes the global's type.
          if (m_.globals[e.index].is_mutable) invalid(gat, "constant expression required");
          e.type = m_.globals[e.index].type;
          break;
        }
        default:
          invalid(op_at, "constant expression required");
      }
      stack.push_back(e);
    }
  }

  void finish() {
    // declared_refs holds one flag per function index, imports included; repeated entries in refs_
    // do no harm.
    m_.declared_refs.assign(m_.funcs.size(), false);
    for (uint32_t f : refs_) m_.declared_refs[f] = true;
    // Counts imported and defined memories together, so one of each is still rejected.
    if (m_.memories.size() > 1) invalid(0, "unsupported feature: multiple memories");
  }

  // The bytes are not copied, so they must outlive run(). Code bodies in m_ are recorded only as
  // offsets into them.
  std::span<const uint8_t> bytes_;
  ModuleDesc m_;
  // Function indices referenced by exports, element segments and constant expressions; the same
  // index may appear more than once.
  std::vector<uint32_t> refs_;
};

}  // namespace

// Builds a fresh Decoder for each call; errors leave as CompileError exceptions.
ModuleDesc decode_module(std::span<const uint8_t> bytes) { return Decoder(bytes).run(); }

}  // namespace zyr::wasm::detail
