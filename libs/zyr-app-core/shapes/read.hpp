#pragma once
// How remote-call and desktop-command arguments are read: the argument refusal (status 400),
// the reader contract every record follows, and small helpers over the platform/json kit.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/json/read.hpp"

namespace zyr::app_core::shapes {

using json::Field;
using json::Presence;
using json::Read;
using json::Status;
using json::Value;

// The web console's error answer: an HTTP status and a message, sent as {"error": message}.
struct ApiError {
  std::uint16_t status = 500;
  std::string message;
  bool operator==(const ApiError&) const = default;
};

inline constexpr std::uint16_t kArgumentStatus = 400;

// The refusal of a call whose arguments do not fit: status 400, "引数が合いません: {}".
ApiError argument_error(std::string_view text);

// A record reader: `T::deserialize` takes one parsed value and returns the record or the
// first mismatch's text. Nested readers hand that text up unchanged.
template <class T>
concept Deserializable = requires(const Value& v) {
  { T::deserialize(v) } -> std::same_as<Read<T>>;
};

// A record as a field kind: usable wherever a field reader is expected.
template <Deserializable T>
Read<T> read_record_of(const Value& v) {
  return T::deserialize(v);
}

// Reads a call's whole arguments object into its record; a mismatch becomes the 400 refusal.
// The arguments are consumed: nothing of them is used after the call.
template <Deserializable T>
std::expected<T, ApiError> read_arguments(Value&& arguments) {
  const Value args = std::move(arguments);
  auto r = T::deserialize(args);
  if (!r) return std::unexpected(argument_error(r.error()));
  return std::move(*r);
}

// The same with a reader given as a function, for records whose reader is not a member.
template <class F>
auto read_arguments(Value&& arguments, F&& reader)
    -> std::expected<typename std::invoke_result_t<F&, const Value&>::value_type, ApiError> {
  const Value args = std::move(arguments);
  auto r = reader(args);
  if (!r) return std::unexpected(argument_error(r.error()));
  return std::move(*r);
}

// A plain enumeration whose values are 0..N-1 in the declared order of `tags`: its tag as a
// string, or an object whose one member is the tag with the value null.
template <class E, std::size_t N>
Read<E> read_plain_enum(const Value& v, const std::array<std::string_view, N>& tags) {
  auto i = json::read_enum(v, std::span<const std::string_view>(tags));
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<E>(*i);
}

// The reply frame's statuses.
inline constexpr std::uint16_t kOkStatus = 200;
inline constexpr std::uint16_t kRefusalStatus = 422;

}  // namespace zyr::app_core::shapes
