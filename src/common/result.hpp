/*
 * Carries either a value or an error out of a function through its return type. fail wraps an
 * error in an Unexpected, which converts implicitly to a Result whose error type can be built from
 * it, whatever the value type. The general Result keeps a variant, the void form an error beside a
 * flag. The STROVANE_TRY macros chain such functions by returning a failed call's error, wrapped
 * anew by fail.
 */
#pragma once
// Value-or-error return type shared by every module. No exception crosses a
// module boundary: fallible functions return Result<T, E>.
#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace strovane {

// A separate type, so that a Result whose value and error are both std::string can tell which one
// it is given.
template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
    return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}
// Copies a literal into a std::string, so the error owns its text instead of keeping a bare
// pointer.
inline Unexpected<std::string> fail(const char* e) { return Unexpected<std::string>{std::string(e)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
    Result(Unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Test ok() first: std::get throws std::bad_variant_access when the other alternative is held.
    // The same goes for error() on a success.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
    Result(Unexpected<G> u) : err_(E(std::move(u.error))), ok_(false) {}

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    E& error() & { return err_; }
    const E& error() const& { return err_; }
    E&& error() && { return std::move(err_); }

private:
    // Stays default-constructed on success, so E must be default-constructible, and error() then
    // returns that empty value without throwing.
    E err_{};
    bool ok_ = true;
};

using Status = Result<void, std::string>;

}  // namespace strovane

// Propagate the error of a Result expression, else bind nothing.
#define STROVANE_TRY_VOID(expr)                                                         \
    do {                                                                                \
        auto&& _strovane_r = (expr);                                                    \
        if (!_strovane_r.ok()) return ::strovane::fail(std::move(_strovane_r).error()); \
    } while (0)

// The second level lets __LINE__ expand to its number before ## pastes it.
#define STROVANE_CONCAT_INNER(a, b) a##b
#define STROVANE_CONCAT(a, b) STROVANE_CONCAT_INNER(a, b)
// STROVANE_TRY(auto x, expr): x is the value, or the enclosing function returns the error.
#define STROVANE_TRY(decl, expr) STROVANE_TRY_IMPL(STROVANE_CONCAT(_strovane_tmp_, __LINE__), decl, expr)
// Expands to several statements without a block so that decl stays visible afterwards. It
// therefore cannot be the body of an unbraced if.
#define STROVANE_TRY_IMPL(tmp, decl, expr)                          \
    auto tmp = (expr);                                              \
    if (!tmp.ok()) return ::strovane::fail(std::move(tmp).error()); \
    decl = std::move(tmp).value()
