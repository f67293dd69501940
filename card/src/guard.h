// Keeps C++ exceptions (allocation failures) from crossing the C API.
#ifndef PANVY_GUARD_H
#define PANVY_GUARD_H

#include <exception>

namespace panvy {

template <class R, class F> R guarded(R on_failure, F &&f) noexcept {
    try {
        return f();
    } catch (...) {
        return on_failure;
    }
}

template <class F> void guarded_void(F &&f) noexcept {
    try {
        f();
    } catch (...) {
    }
}

} // namespace panvy

#endif
