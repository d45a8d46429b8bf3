/*
 * Holds either a result or an error, so a function can return a plain value on success and
 * unexpected(e) on failure. The constructors pick the side; callers test has_value() or bool
 * first, then read the value or error(). value() aborts when an error is held, while * and -> do
 * not go through that check. If the library announces __cpp_lib_expected, nothing here is defined.
 */
#pragma once
// The fuzzer is built with clang 14, whose concepts support is too old for
// the standard library's <expected>. This header, force-included into the
// fuzzer build only, supplies the small part of std::expected the library
// uses. The project's own builds (g++) never see it.
#include <version>

#if !defined(__cpp_lib_expected)
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
 public:
  template <class Err = E>
  constexpr explicit unexpected(Err&& e) : e_(std::forward<Err>(e)) {}
  constexpr const E& error() const& { return e_; }
  constexpr E& error() & { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  E e_;
};

// The constructor deduces only Err, so this guide is what lets unexpected(e) work without naming
// E.
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected() : v_(in_place_index<0>) {}
  // The two exclusions keep this catch-all constructor from taking over copies, moves and
  // unexpected<E> arguments.
  template <class U = T,
            enable_if_t<is_constructible_v<T, U&&> && !is_same_v<remove_cvref_t<U>, expected> &&
                            !is_same_v<remove_cvref_t<U>, unexpected<E>>,
                        int> = 0>
  constexpr expected(U&& v) : v_(in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}

  constexpr bool has_value() const { return v_.index() == 0; }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr T& value() & { return check(), std::get<0>(v_); }
  constexpr const T& value() const& { return check(), std::get<0>(v_); }
  constexpr T&& value() && { return check(), std::move(std::get<0>(v_)); }
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::move(std::get<0>(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::move(std::get<1>(v_)); }

 private:
  // Aborts where the standard class would throw, so a wrong value() call stops the fuzzer as a
  // crash.
  constexpr void check() const {
    if (!has_value()) std::abort();
  }
  // Index 0 is the value and 1 the error. Access goes by index because T and E may be the same
  // type.
  variant<T, E> v_;
};

// A variant cannot hold void, so success is an empty optional, which is also the default state.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : e_(u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : e_(std::move(u).error()) {}

  constexpr bool has_value() const { return !e_.has_value(); }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr void value() const {
    if (e_) std::abort();
  }
  // Call only after has_value() returned false: dereferencing an empty optional is undefined.
  constexpr E& error() & { return *e_; }
  constexpr const E& error() const& { return *e_; }
  constexpr E&& error() && { return std::move(*e_); }

 private:
  optional<E> e_;
};

}  // namespace std
#endif
