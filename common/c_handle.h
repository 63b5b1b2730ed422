// Sole owner of a handle from a C library (FILE*, DIR*, MYSQL*, CURL*, cJSON*, malloc'd text...):
// a std::unique_ptr whose deleter is the library's own release function, so that every such
// handle is given back on every path without a hand-written deleter per type. Used on any
// thread; the handle itself is no more thread-safe than the library makes it.
//
//   c_handle<FILE, fclose> file(fopen(path, "rb"));
//   c_handle<char, free> text(strdup("..."));
#pragma once

#include <memory>

// Calls Release on a non-null pointer; whatever Release answers (fclose's int, say) is dropped,
// since a deleter has nowhere to report it: code that needs the verdict releases by hand.
template <auto Release>
struct c_releaser {
    template <typename T>
    void operator()(T* handle) const noexcept {
        if (handle != nullptr) {
            Release(handle);
        }
    }
};

template <typename T, auto Release>
using c_handle = std::unique_ptr<T, c_releaser<Release>>;
