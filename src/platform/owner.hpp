// The one owner of a C handle: a unique_ptr whose deleter calls the handle's own release
// function, named in the type. `Owner<CURL, curl_easy_cleanup>` owns an easy handle, and so on;
// no handle gets a hand-written deleter or move constructor of its own. Plain C++, so every
// library (the pure ones and the fuzz build too) may use it.
#pragma once

#include <memory>

namespace vantorix::platform {

// Calls `Release` on a non-null pointer, as unique_ptr's deleter.
template <auto Release> struct ReleaseWith {
    template <typename T> void operator()(T* value) const noexcept { Release(value); }
};

template <typename T, auto Release> using Owner = std::unique_ptr<T, ReleaseWith<Release>>;

} // namespace vantorix::platform
