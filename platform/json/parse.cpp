#include "platform/json/parse.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/json/utf8.hpp"

namespace zyr::json {
namespace {

// Hands nlohmann's lexer the text one byte at a time and remembers how far it has read, so a
// value refused by the builder below can still be given a position.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, const char** furthest) : p_(p), furthest_(furthest) {}

  reference operator*() const {
    if (p_ + 1 > *furthest_) *furthest_ = p_ + 1;
    return *p_;
  }
  CountingIterator& operator++() {
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++p_;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const char** furthest_ = nullptr;
};

// Builds the value tree from nlohmann's events and applies the rules the library leaves open.
class Builder {
 public:
  Builder(const ParseOptions& options) : options_(options) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(std::int64_t v) {
    // The lexer gives a negative literal here; zero can only be "-0", which is a float.
    if (v == 0) return put(Value(-0.0));
    return put(Value(v));
  }
  bool number_unsigned(std::uint64_t v) { return put(Value(v)); }
  bool number_float(double v, const std::string&) {
    if (!std::isfinite(v)) return fail("number out of range");
    return put(Value(v));
  }
  bool string(std::string& v) { return put(Value(std::move(v))); }
  bool binary(Value::binary_t&) { return fail("expected value"); }

  bool start_object(std::size_t) {
    if (++depth_ > options_.max_depth) return fail("recursion limit exceeded");
    return open(Value::object());
  }
  bool key(std::string& k) {
    auto& object = stack_.back()->get_ref<Value::object_t&>();
    auto [it, inserted] = object.try_emplace(k);
    if (!inserted) {
      if (options_.duplicate_keys == DuplicateKeys::refuse) {
        return fail(fmt::format("duplicate field `{}`", to_valid_utf8(k)));
      }
      it->second = nullptr;
    }
    slot_ = &it->second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (++depth_ > options_.max_depth) return fail("recursion limit exceeded");
    return open(Value::array());
  }
  bool end_array() {
    stack_.pop_back();
    --depth_;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    syntax_position_ = position;
    // 406: a number beyond the 64-bit float range, found by the lexer itself.
    description_ = ex.id == 406 ? std::string("number out of range") : clean(ex.what());
    return false;
  }

  Value take() { return std::move(root_); }
  const std::string& description() const { return description_; }
  // Where nlohmann reported a syntax error, if it did.
  std::size_t syntax_position() const { return syntax_position_; }
  bool syntax_error() const { return syntax_position_ != kNone; }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

 private:
  bool fail(std::string description) {
    description_ = std::move(description);
    return false;
  }

  Value* place(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      auto& array = top.get_ref<Value::array_t&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Value&& v) {
    stack_.push_back(place(std::move(v)));
    return true;
  }

  // nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1, column 2:
  // syntax error while parsing value - ..."; keep the cause alone, shortened.
  static std::string clean(std::string_view d) {
    if (d.starts_with('[')) {
      if (auto close = d.find("] "); close != std::string_view::npos) d.remove_prefix(close + 2);
    }
    if (d.starts_with("parse error")) {
      if (auto colon = d.find(": "); colon != std::string_view::npos) d.remove_prefix(colon + 2);
    }
    constexpr std::size_t kMax = 160;
    std::string out = to_valid_utf8(d.substr(0, kMax));
    if (d.size() > kMax) out += "...";
    return out;
  }

  const ParseOptions& options_;
  Value root_;
  std::vector<Value*> stack_;
  Value* slot_ = nullptr;
  std::size_t depth_ = 0;
  std::string description_;
  std::size_t syntax_position_ = kNone;
};

ParseError error_at(std::string_view text, std::size_t offset, std::string description) {
  if (offset > text.size()) offset = text.size();
  ParseError e;
  e.description = std::move(description);
  e.line = 1;
  std::size_t line_start = 0;
  // The position is that of the last byte read, which belongs to its own line even when it
  // is a line feed.
  for (std::size_t i = 0; i + 1 < offset; ++i) {
    if (text[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = offset - line_start;
  return e;
}

}  // namespace

std::string ParseError::message() const {
  return fmt::format("{} at line {} column {}", description, line, column);
}

std::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(error_at(text, 1, "expected value"));
  const char* furthest = text.data();
  Builder builder(options);
  const bool ok = Value::sax_parse(CountingIterator(text.data(), &furthest),
                                   CountingIterator(text.data() + text.size(), &furthest),
                                   &builder, Value::input_format_t::json, true, false);
  if (ok) return builder.take();
  const std::size_t offset = builder.syntax_error()
                                 ? builder.syntax_position()
                                 : static_cast<std::size_t>(furthest - text.data());
  return std::unexpected(error_at(text, offset, builder.description()));
}

}  // namespace zyr::json
