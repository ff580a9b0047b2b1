/*
 * Defines minimal std::unexpected and std::expected templates only when the library does not
 * announce __cpp_lib_expected, so code using the standard names compiles either way. expected<T,
 * E> keeps a variant whose alternative 0 is the value and alternative 1 the error. expected<void,
 * E> keeps an optional error, where empty means success. Both are built from a value or from an
 * unexpected wrapper.
 */
#pragma once
// Forced in front of every file of the fuzzing build only: clang 14 with libstdc++ 12
// lacks std::expected, so this supplies the part of it that the runtime uses.

#include <version>

#if !defined(__cpp_lib_expected)
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
 public:
  template <class U = E>
  constexpr explicit unexpected(U&& e) : e_(std::forward<U>(e)) {}
  constexpr E& error() & { return e_; }
  constexpr E&& error() && { return std::move(e_); }
  constexpr const E& error() const& { return e_; }

 private:
  E e_;
};
// Deduction guide: unexpected(e) takes E from the argument's decayed type.
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
 public:
  // Disabled when U is expected itself, so copying or moving an expected uses the implicit
  // constructors instead of storing an expected as a value.
  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                  !std::is_same_v<std::decay_t<U>, expected>>>
  constexpr expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  // Stores the wrapped error in alternative 1; E must be constructible from G.
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  constexpr bool has_value() const { return v_.index() == 0; }
  constexpr explicit operator bool() const { return has_value(); }
  // operator*, operator-> and value() all go through std::get, which throws
  // std::bad_variant_access while an error is held.
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr T& value() & { return std::get<0>(v_); }
  constexpr const T& value() const& { return std::get<0>(v_); }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }
  constexpr const E& error() const& { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class expected<void, E> {
 public:
  // An empty optional means success.
  constexpr expected() = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : e_(u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : e_(std::move(u).error()) {}

  constexpr bool has_value() const { return !e_.has_value(); }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr void operator*() const {}
  constexpr E& error() & { return *e_; }
  constexpr E&& error() && { return std::move(*e_); }
  constexpr const E& error() const& { return *e_; }

 private:
  std::optional<E> e_;
};

}  // namespace std
#endif
