/*
 * Supplies Expected and Unexpected as aliases of std::expected and std::unexpected when the
 * library defines them. Otherwise they are small classes built on a std::variant holding either
 * the value or the error. The fallback covers construction from a value or an Unexpected,
 * has_value and the boolean test, dereference, value, value_or and error.
 */
#pragma once

// Expected<T, E> is std::expected<T, E>. libstdc++ 12 defines std::expected only for compilers
// with C++20 concepts in full (GCC 12, not clang 14, which builds the fuzz targets); for those
// this header brings the part of std::expected that vandrel_base_url's users need.

#include <expected>
#include <type_traits>
#include <utility>
#include <variant>

namespace vandrel::url {

#if defined(__cpp_lib_expected)

template <class T, class E>
using Expected = std::expected<T, E>;
template <class E>
using Unexpected = std::unexpected<E>;

#else

template <class E>
class Unexpected {
 public:
  constexpr explicit Unexpected(E error) : error_(std::move(error)) {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

template <class T, class E>
class Expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr Expected() : state_(std::in_place_index<0>) {}
  // The constraints keep this forwarding constructor from taking an Expected or an Unexpected, so
  // copies and moves use the implicit constructors and errors go to the Unexpected overloads
  // below.
  template <class U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
           !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E> >) constexpr Expected(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  // An Unexpected<G> of another error type is accepted when E can be built from G; the error is
  // copied or moved into the variant's second alternative.
  template <class G>
  constexpr Expected(const Unexpected<G>& error) : state_(std::in_place_index<1>, error.error()) {}
  template <class G>
  constexpr Expected(Unexpected<G>&& error)
      : state_(std::in_place_index<1>, std::move(error).error()) {}

  constexpr bool has_value() const noexcept { return state_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // operator*, operator-> and error() do not check which alternative is held, while value() goes
  // through std::get and so throws std::bad_variant_access when an error is held.
  constexpr T& operator*() & { return *std::get_if<0>(&state_); }
  constexpr const T& operator*() const& { return *std::get_if<0>(&state_); }
  constexpr T&& operator*() && { return std::move(*std::get_if<0>(&state_)); }
  constexpr T* operator->() { return std::get_if<0>(&state_); }
  constexpr const T* operator->() const { return std::get_if<0>(&state_); }
  constexpr T& value() & { return std::get<0>(state_); }
  constexpr const T& value() const& { return std::get<0>(state_); }
  constexpr T&& value() && { return std::move(std::get<0>(state_)); }
  template <class U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }

  constexpr E& error() & { return *std::get_if<1>(&state_); }
  constexpr const E& error() const& { return *std::get_if<1>(&state_); }
  constexpr E&& error() && { return std::move(*std::get_if<1>(&state_)); }

 private:
  std::variant<T, E> state_;
};

#endif

}  // namespace vandrel::url
