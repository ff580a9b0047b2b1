// Reading a preset file's TOML text into a checked body, and writing a body's canonical text.

#include "zyr-engine/preset/file.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/json/number.hpp"
#include "platform/json/read.hpp"
#include "platform/json/utf8.hpp"
#include "platform/text/debug.hpp"
#include "zyr-engine/preset/validate.hpp"

namespace zyr::engine {
namespace {

// TOML integers are signed 64-bit, so u64 fields accept only up to int64's maximum when read and
// when written.
constexpr std::uint64_t kMaxTomlInteger = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kMaxFormat = std::numeric_limits<std::uint32_t>::max();

// The position of each key is its slot in read_body's `seen` array, and slot 0, format, is not
// checked there.
constexpr std::array<std::string_view, 4> kRootKeys = {"format", "label", "center_hz", "channels"};
// This order is the field index of read_channel_field, the positional form and `seen` in
// read_channel_table.
constexpr std::array<std::string_view, 8> kChannelKeys = {"id",   "name",      "freq_hz", "standard",
                                                          "kind", "direction", "group",   "note"};
// A found index is cast straight to the enum in read_channel_field, so each list's order must
// match its enumerators'.
constexpr std::array<std::string_view, 2> kStandards = {"t102-s", "t61-n"};
constexpr std::array<std::string_view, 3> kKinds = {"voice", "traffic", "control"};
constexpr std::array<std::string_view, 2> kDirections = {"down", "up"};

// One reason the document does not fit the file's shape, and where it lies (none: the
// document as a whole).
struct Fault {
  std::string cause;
  // Without a place, describe points at the whole first line.
  std::optional<toml::source_region> where;
};
template <class T>
using Got = std::expected<T, Fault>;

std::unexpected<Fault> fault(std::string cause, const toml::source_region& where) {
  return std::unexpected(Fault{std::move(cause), where});
}
std::unexpected<Fault> fault(std::string cause, const toml::node& node) {
  return fault(std::move(cause), node.source());
}
std::unexpected<Fault> fault_at_root(std::string cause) {
  return std::unexpected(Fault{std::move(cause), std::nullopt});
}

// The found phrase of a TOML value.
std::string found(const toml::node& n) {
  // Builds the "found" half of a type error, such as "integer `5`" or "sequence".
  switch (n.type()) {
    case toml::node_type::string:
      return "string " + text::debug(n.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point:
      return json::describe_float(n.as_floating_point()->get());
    case toml::node_type::boolean:
      return n.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::array:
      return "sequence";
    default:  // tables, and dates and times, which arrive as maps
      return "map";
  }
}

std::string invalid_type(const toml::node& n, std::string_view expected) {
  return json::invalid_type_phrase(found(n), expected);
}

// For example: unknown field `foo`, expected one of `id`, `name`, `freq_hz`, and so on.
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  std::string expected = "one of ";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) expected += ", ";
    expected += fmt::format("`{}`", keys[i]);
  }
  return fmt::format("unknown field `{}`, expected {}", key, expected);
}

std::size_t code_points(std::string_view s) {
  // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so "周波数" counts 3 rather than
  // 9. This keeps carets aligned with characters.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The reader's description: the position block (line, the line's text, carets under the
// place) when there is a place, then the cause; every line ends with a line feed.
std::string describe(std::string_view doc, const Fault& f) {
  toml::source_region where;
  if (f.where) {
    where = *f.where;
  } else {
    where.begin = {1, 1};
    where.end = {1, std::numeric_limits<toml::source_index>::max()};
  }
  // Positions are 1-based; a 0 from the source region is lifted to 1.
  const std::size_t line = std::max<std::size_t>(where.begin.line, 1);
  const std::size_t column = std::max<std::size_t>(where.begin.column, 1);

  std::string_view content = doc;
  // Skips to the faulting line; a line past the end of the text yields empty content.
  for (std::size_t l = 1; l < line; ++l) {
    const std::size_t nl = content.find('\n');
    content = nl == std::string_view::npos ? std::string_view{} : content.substr(nl + 1);
  }
  content = content.substr(0, content.find('\n'));
  // A CRLF line ending would otherwise add the carriage return to the echoed line and the width.
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);

  const std::size_t width = code_points(content);
  // `rest` is how many characters remain from the column to the end of the line.
  const std::size_t rest = width >= column - 1 ? width - (column - 1) : 0;
  // A one-line region marks its own width. Anything else marks to the end of the line. The count
  // is then clamped to the line and kept at least 1.
  std::size_t carets = where.end.line == where.begin.line && where.end.column > where.begin.column
                           ? std::size_t(where.end.column - where.begin.column)
                           : rest;
  carets = std::max<std::size_t>(std::min(carets, rest), 1);

  const std::string gutter(fmt::formatted_size("{}", line) + 1, ' ');
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", line, column);
  out += gutter + "|\n";
  out += fmt::format("{} | {}\n", line, content);
  out += gutter + "|" + std::string(column, ' ') + std::string(carets, '^') + "\n";
  out += f.cause + "\n";
  return out;
}

Got<std::string> read_string(const toml::node& n) {
  if (const auto* s = n.as_string()) return s->get();
  return fault(invalid_type(n, "a string"), n);
}

// A non-integer gives a type error. A negative or too large integer gives a value error naming the
// integer, for example "integer `-1`" against "u64".
Got<std::uint64_t> read_unsigned(const toml::node& n, std::uint64_t max, std::string_view expected) {
  const auto* i = n.as_integer();
  if (!i) return fault(invalid_type(n, expected), n);
  const std::int64_t v = i->get();
  if (v < 0 || static_cast<std::uint64_t>(v) > max) {
    return fault(json::invalid_value_phrase(fmt::format("integer `{}`", v), expected), n);
  }
  return static_cast<std::uint64_t>(v);
}

// An enumeration: its text, or a table whose one key is the text, holding an empty table or
// an empty array. The result is the index of the text in `names`.
Got<std::size_t> read_enum(const toml::node& n, std::span<const std::string_view> names) {
  // An unknown text is reported at the string itself or at the table's key.
  const auto lookup = [&](std::string_view text, const toml::source_region& where) -> Got<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return i;
    }
    return fault(json::unknown_variant(text, names), where);
  };
  // Accepts `"t102-s"`, `{t102-s = {}}` or `{t102-s = []}`.
  if (const auto* s = n.as_string()) return lookup(s->get(), n.source());
  const auto* t = n.as_table();
  if (!t) return fault("wanted string or table", n);
  if (t->empty()) {
    // An inline table and a header table get different wording for the same empty case.
    return fault(t->is_inline() ? "wanted exactly 1 element, found 0 elements"
                                : "expected table with exactly 1 entry, found empty table",
                 n);
  }
  if (t->size() > 1) return fault("wanted exactly 1 element, more than 1 element", n);
  const auto entry = *t->begin();  // a pair of references, held by value
  const toml::key& key = entry.first;
  const toml::node& value = entry.second;
  // The key's own source is used, so an unknown variant is marked at the key, not at the whole
  // table.
  auto index = lookup(key.str(), key.source());
  if (!index) return index;
  if (const auto* inner = value.as_array()) {
    if (!inner->empty()) return fault("expected empty array", value);
  } else if (const auto* table = value.as_table(); !table || !table->empty()) {
    return fault("expected empty table", value);
  }
  return index;
}

// A table's members in the order they stand in the text (the table itself keeps key order).
std::vector<std::pair<const toml::key*, const toml::node*>> in_text_order(const toml::table& t) {
  // The pointers refer into `t`, so the vector must not outlive the table.
  std::vector<std::pair<const toml::key*, const toml::node*>> members;
  for (const auto& [key, value] : t) members.emplace_back(&key, &value);
  // Sorting by source position makes fields apply, and faults appear, in the order written.
  // stable_sort keeps table order for equal positions.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  return members;
}

// Reads channel field `index` (in the order of kChannelKeys) into `ch`.
Got<void> read_channel_field(std::size_t index, const toml::node& v, Channel& ch) {
  const auto text = [&](std::string& target) -> Got<void> {
    auto r = read_string(v);
    if (!r) return std::unexpected(std::move(r.error()));
    target = std::move(*r);
    return {};
  };
  switch (index) {
    case 0:
      return text(ch.id);
    case 1:
      return text(ch.name);
    case 2: {
      // Frequency is limited to int64's maximum, like every u64 field here.
      auto r = read_unsigned(v, kMaxTomlInteger, "u64");
      if (!r) return std::unexpected(std::move(r.error()));
      ch.freq_hz = *r;
      return {};
    }
    case 3: {
      auto r = read_enum(v, kStandards);
      if (!r) return std::unexpected(std::move(r.error()));
      ch.standard = static_cast<Standard>(*r);
      return {};
    }
    case 4: {
      auto r = read_enum(v, kKinds);
      if (!r) return std::unexpected(std::move(r.error()));
      ch.kind = static_cast<ChannelKind>(*r);
      return {};
    }
    case 5: {
      auto r = read_enum(v, kDirections);
      if (!r) return std::unexpected(std::move(r.error()));
      ch.direction = static_cast<Direction>(*r);
      return {};
    }
    case 6:
      return text(ch.group);
    // Index 7, the note, is the only optional text. It is stored only when present.
    default: {
      std::string note;
      auto r = text(note);
      if (!r) return r;
      ch.note = std::move(note);
      return {};
    }
  }
}

Got<Channel> read_channel_table(const toml::table& t) {
  Channel ch;
  std::array<bool, 8> seen{};
  // Fields are read in text order, and the first bad one aborts the channel.
  for (const auto& [key, value] : in_text_order(t)) {
    const auto it = std::find(kChannelKeys.begin(), kChannelKeys.end(), key->str());
    if (it == kChannelKeys.end()) return fault(unknown_field(key->str(), kChannelKeys), key->source());
    const auto index = static_cast<std::size_t>(it - kChannelKeys.begin());
    if (auto r = read_channel_field(index, *value, ch); !r) return std::unexpected(std::move(r.error()));
    seen[index] = true;
  }
  // Every field except direction (5) and note (7) is required. A missing one is reported at the
  // channel table's own place.
  for (const std::size_t required : {0, 1, 2, 3, 4, 6}) {
    if (!seen[required]) return fault(json::missing_field(kChannelKeys[required]), t);
  }
  return ch;
}

// The positional form: the values in key order, 7 of them or 8 with the note; more are ignored.
Got<Channel> read_channel_values(const toml::array& a) {
  Channel ch;
  // Elements beyond the eight keys are never read.
  const std::size_t n = std::min<std::size_t>(a.size(), kChannelKeys.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto r = read_channel_field(i, *a.get(i), ch); !r) return std::unexpected(std::move(r.error()));
  }
  // The present values are read before the length is checked, so a type error among them is
  // reported ahead of a short row. For example, [id, name, freq] reads three fields and then
  // faults on length 3.
  if (n < 7) return fault(json::invalid_length(n, json::record_phrase("FileChannel", 8)), a);
  return ch;
}

struct FileBody {
  // Optional, so a missing format can be told apart after the body is read.
  std::optional<std::uint32_t> format;
  PresetBody body;
};

// Root keys are handled in text order. An unknown key or a bad value stops at the first fault.
Got<FileBody> read_body(const toml::table& root) {
  FileBody out;
  std::array<bool, 4> seen{};
  for (const auto& [key, value] : in_text_order(root)) {
    const std::string_view k = key->str();
    if (k == "format") {
      auto r = read_unsigned(*value, kMaxFormat, "u32");
      if (!r) return std::unexpected(std::move(r.error()));
      out.format = static_cast<std::uint32_t>(*r);
      seen[0] = true;
    } else if (k == "label") {
      auto r = read_string(*value);
      if (!r) return std::unexpected(std::move(r.error()));
      out.body.label = std::move(*r);
      seen[1] = true;
    } else if (k == "center_hz") {
      auto r = read_unsigned(*value, kMaxTomlInteger, "u64");
      if (!r) return std::unexpected(std::move(r.error()));
      out.body.center_hz = *r;
      seen[2] = true;
    } else if (k == "channels") {
      const auto* list = value->as_array();
      if (!list) return fault(invalid_type(*value, "a sequence"), *value);
      for (const toml::node& element : *list) {
        // Each element may be a table, a positional array or nothing else. Any other element fails
        // the whole list.
        Got<Channel> ch = element.is_table() ? read_channel_table(*element.as_table())
                          : element.is_array()
                              ? read_channel_values(*element.as_array())
                              : Got<Channel>(fault(invalid_type(element, "struct FileChannel"), element));
        if (!ch) return std::unexpected(std::move(ch.error()));
        out.body.channels.push_back(std::move(*ch));
      }
      seen[3] = true;
    } else {
      return fault(unknown_field(k, kRootKeys), key->source());
    }
  }
  // Starts at 1: the missing format is reported by parse_preset_file once the rest of the body has
  // been read.
  for (std::size_t required = 1; required < seen.size(); ++required) {
    if (!seen[required]) return fault_at_root(json::missing_field(kRootKeys[required]));
  }
  return out;
}

// A TOML basic string; control characters, the backslash and the quote escaped.
std::expected<void, std::string> append_quoted(std::string& out, std::string_view s) {
  // The check runs before anything is quoted. On failure, the caller discards the partly written
  // output.
  if (!json::is_valid_utf8(s)) return std::unexpected(std::string("text is not valid UTF-8"));
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return {};
}

}  // namespace

std::expected<PresetBody, std::string> parse_preset_file(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());

  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // Parse errors use the same position block as shape faults, prefixed with "TOML: ".
    return std::unexpected("TOML: " + describe(text, Fault{std::string(e.description()), e.source()}));
  }

  // The version alone decides first, whatever else the document holds.
  if (const auto* format = root.get("format"); format && format->is_integer()) {
    const std::int64_t v = format->as_integer()->get();
    // Format 1 gets its own rewrite message, before any shape check.
    if (v == 1)
      return std::unexpected(
          std::string("このファイルは旧い版の書式です（format = 1）。format = 2 に書き直してください"));
    // Formats 3 up to u32's maximum ask for a newer app. Other values fall through to read_body's
    // range check or pass.
    if (v > 2 && static_cast<std::uint64_t>(v) <= kMaxFormat) {
      return std::unexpected(fmt::format("このファイルは新しい版のアプリが必要です（format = {}）", v));
    }
  }

  auto file = read_body(root);
  if (!file) return std::unexpected("TOML: " + describe(text, file.error()));
  // A well-shaped body with no format key is still refused.
  if (!file->format) return std::unexpected(std::string("format がありません"));

  const std::vector<PresetIssue> issues = validate_preset_body(file->body);
  // All validation issues are reported at once, joined with "; ".
  if (!issues.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < issues.size(); ++i) {
      if (i > 0) joined += "; ";
      joined += issues[i].message;
    }
    return std::unexpected(std::move(joined));
  }
  return std::move(file->body);
}

std::expected<std::string, std::string> format_preset_file(const PresetBody& body) {
  std::string out;
  // Refuses values that a TOML reader could not hold as a signed 64-bit integer.
  const auto integer = [&](std::string_view key, std::uint64_t v) -> std::expected<void, std::string> {
    if (v > kMaxTomlInteger) return std::unexpected(std::string("out-of-range value for u64 type"));
    out += fmt::format("{} = {}\n", key, v);
    return {};
  };
  const auto text = [&](std::string_view key, std::string_view v) -> std::expected<void, std::string> {
    out += key;
    out += " = ";
    auto r = append_quoted(out, v);
    out.push_back('\n');
    return r;
  };
  // Used only for the fixed enum words, which need no escaping.
  const auto word = [&](std::string_view key, std::string_view v) { out += fmt::format("{} = \"{}\"\n", key, v); };

  // The written format is always kPresetFormat, whatever the body was read from.
  out += fmt::format("format = {}\n", kPresetFormat);
  if (auto r = text("label", body.label); !r) return std::unexpected(r.error());
  if (auto r = integer("center_hz", body.center_hz); !r) return std::unexpected(r.error());
  for (const Channel& ch : body.channels) {
    out += "\n[[channels]]\n";
    if (auto r = text("id", ch.id); !r) return std::unexpected(r.error());
    if (auto r = text("name", ch.name); !r) return std::unexpected(r.error());
    if (auto r = integer("freq_hz", ch.freq_hz); !r) return std::unexpected(r.error());
    word("standard", standard_text(ch.standard));
    word("kind", kind_text(ch.kind));
    // Only Up is written; a channel read without the key keeps a default Channel's direction.
    if (ch.direction == Direction::Up) word("direction", direction_text(ch.direction));
    if (auto r = text("group", ch.group); !r) return std::unexpected(r.error());
    // The note key appears only when a note is set, so an absent note stays absent on reading.
    if (ch.note) {
      if (auto r = text("note", *ch.note); !r) return std::unexpected(r.error());
    }
  }
  return out;
}

}  // namespace zyr::engine
