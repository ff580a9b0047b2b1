/*
 * Builds JSON text in one string buffer. Every value method first calls before_value, which adds
 * the comma and, in pretty style, the newline and indent that its position needs, then appends its
 * own token. A stack of Level records tracks each open object or array and whether it holds
 * anything yet. after_key_ marks that key() already wrote the separator, so the value that follows
 * adds none. value() walks a tree through the same calls, and write_compact and write_pretty wrap
 * it. append_string and string_size share one escaping rule and must change together.
 */
#include "platform/json/writer.hpp"

#include <cassert>
#include <nlohmann/json.hpp>

#include "platform/json/number.hpp"
#include "platform/json/utf8.hpp"

namespace zyr::json {

Writer::Writer(Style style, Exponent exponent) : style_(style), exponent_(exponent) {}

// Two spaces per level: depth 2 gives a newline and four spaces.
void Writer::newline_indent(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value needs no separator.
  if (levels_.empty()) return;
  Level& level = levels_.back();
  assert(!level.object && "a value inside an object needs its key first");
  if (!level.empty) out_ += ',';
  level.empty = false;
  // levels_.size() counts the enclosing levels, so an element of a top-level array is indented by
  // two spaces.
  if (style_ == Style::pretty) newline_indent(levels_.size());
}

void Writer::key(std::string_view key) {
  assert(!levels_.empty() && levels_.back().object && !after_key_);
  Level& level = levels_.back();
  if (!level.empty) out_ += ',';
  level.empty = false;
  if (style_ == Style::pretty) newline_indent(levels_.size());
  append_string(out_, key);
  out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  levels_.push_back({true});
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  levels_.push_back({false});
}

// The level is popped before indenting, so the closing bracket lines up with the line of its
// opener. A container that stayed empty gets no newline, which gives {} or [].
void Writer::close(char c) {
  assert(!levels_.empty() && !after_key_);
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (style_ == Style::pretty && !empty) newline_indent(levels_.size());
  out_ += c;
}

void Writer::end_object() {
  assert(!levels_.empty() && levels_.back().object);
  close('}');
}

void Writer::end_array() {
  assert(!levels_.empty() && !levels_.back().object);
  close(']');
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::i64(std::int64_t value) {
  before_value();
  append_i64(out_, value);
}

void Writer::u64(std::uint64_t value) {
  before_value();
  append_u64(out_, value);
}

void Writer::f32(float value) {
  before_value();
  append_f32(out_, value, exponent_);
}

void Writer::f64(double value) {
  before_value();
  append_f64(out_, value, exponent_);
}

void Writer::string(std::string_view value) {
  before_value();
  append_string(out_, value);
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
      begin_object();
      // Members come out in the object's own iteration order, which the header states is ascending
      // by key.
      for (const auto& [k, member] : v.get_ref<const Value::object_t&>()) {
        key(k);
        value(member);
      }
      end_object();
      break;
    case Value::value_t::array:
      begin_array();
      for (const auto& element : v.get_ref<const Value::array_t&>()) value(element);
      end_array();
      break;
    case Value::value_t::string:
      string(v.get_ref<const std::string&>());
      break;
    case Value::value_t::boolean:
      boolean(v.get<bool>());
      break;
    case Value::value_t::number_integer:
      i64(v.get<std::int64_t>());
      break;
    case Value::value_t::number_unsigned:
      u64(v.get<std::uint64_t>());
      break;
    case Value::value_t::number_float:
      // Tree floats always go through f64, so a value that came from a float prints at double
      // width.
      f64(v.get<double>());
      break;
    // Binary and discarded values have no JSON form and are written as null.
    case Value::value_t::null:
    case Value::value_t::binary:
    case Value::value_t::discarded:
      null();
      break;
  }
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    // A rejected byte becomes U+FFFD and only that byte is skipped, so the check starts again at
    // the very next byte.
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(s);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        s.remove_prefix(1);
      } else {
        out.append(s.substr(0, n));
        s.remove_prefix(n);
      }
      continue;
    }
    s.remove_prefix(1);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::size_t string_size(std::string_view s) {
  std::size_t n = 2;
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence_length(s);
      n += len == 0 ? 3 : len;  // U+FFFD for an ill-formed byte
      s.remove_prefix(len == 0 ? 1 : len);
      continue;
    }
    s.remove_prefix(1);
    switch (c) {
      case '"':
      case '\\':
      case '\b':
      case '\t':
      case '\n':
      case '\f':
      case '\r': n += 2; break;
      default: n += c < 0x20 ? 6 : 1;
    }
  }
  return n;
}

std::string write_compact(const Value& value, Exponent exponent) {
  Writer w(Style::compact, exponent);
  w.value(value);
  return w.take();
}

std::string write_pretty(const Value& value, Exponent exponent) {
  Writer w(Style::pretty, exponent);
  w.value(value);
  return w.take();
}

}  // namespace zyr::json
