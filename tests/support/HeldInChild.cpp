/*
 * Forks a child that calls the given function and then blocks on a pipe, so that what it took
 * stays held by another process. One pipe brings back '1' or '0'; closing the other lets the child
 * go.
 */
#include "tests/support/HeldInChild.h"

#include <sys/wait.h>
#include <unistd.h>

namespace kxtest {

HeldInChild::HeldInChild(const std::function<bool()>& take) {
    int ready[2], release[2];
    if (pipe(ready) != 0)
        return;
    if (pipe(release) != 0) {
        close(ready[0]);
        close(ready[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        // If the child kept this write end, its read below would not see the end of file that
        // Release() causes.
        close(release[1]);
        const char ok = take() ? '1' : '0';
        (void)!write(ready[1], &ok, 1);
        char c;
        (void)!read(release[0], &c, 1);
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char ok = 0;
    succeeded_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == '1';
    close(ready[0]);
}

void HeldInChild::Release() {
    if (release_ >= 0) {
        close(release_);
        release_ = -1;
    }
    if (pid_ > 0) {
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

HeldInChild::~HeldInChild() {
    Release();
}

} // namespace kxtest
