// Errors as values: a Result holds either a value or an error, never both.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvanta {

// Carries failures through return values instead of exceptions. A function returns either a plain
// value or an Err, and both convert implicitly to its Result. The caller tests ok() before
// touching value() or error(). CV_TRY and CV_CHECK do that test and return the error again as an
// Err, so it can pass through functions whose error types differ but convert.
template <class E>
struct Err {
    E error;
};

// Deduces by value, so Err{"text"} is an Err<const char*>, which a Result with a std::string error
// then converts.
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
  public:
    using value_type = T;
    using error_type = E;

    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT: implicit by design
    Result(const T& v) : v_(std::in_place_index<0>, v) {}        // NOLINT: implicit by design
    // Takes part only when E can be built from G, explicit constructors included.
    template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
    Result(Err<G> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    // The reference points into this Result, so move from it or copy it before a temporary Result
    // ends.
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }

    E& error() & {
        assert(!ok());
        return std::get<1>(v_);
    }
    const E& error() const& {
        assert(!ok());
        return std::get<1>(v_);
    }
    E&& error() && {
        assert(!ok());
        return std::get<1>(std::move(v_));
    }

  private:
    // Index 0 is the value and 1 the error. Access goes by index because T and E may be the same
    // type, as in Result<std::string, std::string>. Moving the value out keeps the index, so ok()
    // stays true.
    std::variant<T, E> v_;
};

// A Result with no value: success or an error.
template <class E>
class [[nodiscard]] Result<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    // Success is the default state, so `return {};` reports it.
    Result() = default;
    template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
    Result(Err<G> e) : err_(std::in_place, E(std::move(e.error))), failed_(true) {}  // NOLINT

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    // Requires !ok(): on success the optional is empty and must not be dereferenced.
    E& error() & { return *err_; }
    const E& error() const& { return *err_; }
    E&& error() && { return std::move(*err_); }

  private:
    std::optional<E> err_;
    bool failed_ = false;
};

}  // namespace corvanta

// Propagates the error of a Result-returning expression; yields its value otherwise.
// (A GNU statement expression: supported by both g++ and clang.)
#define CV_TRY(expr)                                                               \
    __extension__({                                                                \
        auto cv_try_r_ = (expr);                                                   \
        if (!cv_try_r_.ok()) return ::corvanta::Err{std::move(cv_try_r_).error()}; \
        std::move(cv_try_r_).value();                                              \
    })

// Evaluates `expr` once and drops a success value. The do/while makes it one statement, usable in
// an unbraced if/else.
#define CV_CHECK(expr)                                                             \
    do {                                                                           \
        auto cv_chk_r_ = (expr);                                                   \
        if (!cv_chk_r_.ok()) return ::corvanta::Err{std::move(cv_chk_r_).error()}; \
    } while (0)
