#pragma once
// The process-wide seams (the user seam of util/UserIO.h, the link's dialogs) are installed by a front end for as
// long as its window lives; this puts a backend in for the life of the object and the one before back after it,
// so that a window opened inside a test, or inside another window's run, leaves the seam as it found it.
#include <type_traits>
#include <utility>

// `Current` answers the backend installed now (a reference), `Install` takes a pointer to the next one.
template <class Backend, auto Current, auto Install> class TSeamScope {
public:
    template <class... Args>
    explicit TSeamScope(Args&&... args) : backend_(std::forward<Args>(args)...), previous_(&Current()) {
        Install(&backend_);
    }
    ~TSeamScope() { Install(previous_); }
    TSeamScope(const TSeamScope&) = delete;
    TSeamScope& operator=(const TSeamScope&) = delete;

    Backend& Get() { return backend_; }

private:
    Backend backend_;
    std::remove_reference_t<decltype(Current())>* previous_;
};
