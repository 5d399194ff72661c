#pragma once
#include <functional>
#include <sys/types.h>

namespace kxtest {

// Runs `take` in a forked child, which then keeps whatever it took (an open port, a lock) until Release() or
// the object's end. Succeeded() tells whether `take` returned true in the child.
class HeldInChild {
public:
    explicit HeldInChild(const std::function<bool()>& take);
    ~HeldInChild();
    HeldInChild(const HeldInChild&) = delete;
    HeldInChild& operator=(const HeldInChild&) = delete;

    bool Succeeded() const { return succeeded_; }
    // Lets the child end and waits for it.
    void Release();

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool succeeded_ = false;
};

} // namespace kxtest
