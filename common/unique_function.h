/*
 * Construction wraps the functor in a heap object behind a private virtual base, a call dispatches
 * through that base, and a move hands over only the pointer, so the functor itself is never copied
 * or moved again.
 */
#pragma once

#include <memory>
#include <utility>

namespace Common {

// A move-only callable, for work handed between threads.
template <class ResultType, class... Args>
class UniqueFunction {
    class CallableBase {
    public:
        virtual ~CallableBase() = default;
        virtual ResultType operator()(Args&&...) = 0;
    };

    template <typename Functor>
    class Callable final : public CallableBase {
    public:
        // Functor is the class's parameter here, so this is a plain rvalue reference: a functor
        // object must arrive as a temporary or through std::move.
        Callable(Functor&& functor_) : functor{std::move(functor_)} {}
        ResultType operator()(Args&&... args) override {
            return functor(std::forward<Args>(args)...);
        }

    private:
        Functor functor;
    };

public:
    UniqueFunction() = default;

    template <typename Functor>
    UniqueFunction(Functor&& functor)
        : callable{std::make_unique<Callable<std::decay_t<Functor>>>(
              std::forward<Functor>(functor))} {}

    UniqueFunction(UniqueFunction&&) noexcept = default;
    UniqueFunction& operator=(UniqueFunction&&) noexcept = default;
    UniqueFunction(const UniqueFunction&) = delete;
    UniqueFunction& operator=(const UniqueFunction&) = delete;

    // Must hold a callable: after default construction or being moved from, the pointer is null,
    // so test operator bool first.
    ResultType operator()(Args&&... args) const {
        return (*callable)(std::forward<Args>(args)...);
    }

    explicit operator bool() const noexcept {
        return static_cast<bool>(callable);
    }

private:
    std::unique_ptr<CallableBase> callable;
};

} // namespace Common
