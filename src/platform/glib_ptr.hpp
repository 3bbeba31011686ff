// Every owner of a GLib value, in one place. Plain C values (a string, an error, a key file) get
// a GHandle: a unique_ptr that calls their release function. GObjects are counted references
// and get GObjectPtr, whose factory names say how the reference arrives, so each call site
// shows whether a reference is consumed: take() adopts one the caller already owns (a "transfer
// full" result), ref() adds one, sink() claims a floating one. GWeakPtr watches one.
#pragma once

#include "platform/owner.hpp"

#include <glib-object.h>
#include <memory>

namespace vantorix::platform {

template <typename T, auto Release> using GHandle = Owner<T, Release>;

using GCharPtr = GHandle<gchar, g_free>;
using GErrorPtr = GHandle<GError, g_error_free>;
using GKeyFilePtr = GHandle<GKeyFile, g_key_file_unref>;
using GVariantPtr = GHandle<GVariant, g_variant_unref>;

// Move-only: a second owner is made explicitly, with ref(p.get()).
template <typename T> class GObjectPtr {
  public:
    GObjectPtr() = default;

    [[nodiscard]] static GObjectPtr take(T* object) noexcept { return GObjectPtr(object); }
    [[nodiscard]] static GObjectPtr ref(T* object) noexcept {
        if (object)
            g_object_ref(object);
        return GObjectPtr(object);
    }
    // For a floating reference (a new widget, say) this claims it; for any other object it adds
    // a reference, as g_object_ref_sink() does.
    [[nodiscard]] static GObjectPtr sink(T* object) noexcept {
        if (object)
            g_object_ref_sink(object);
        return GObjectPtr(object);
    }

    T* get() const noexcept { return ptr_.get(); }
    T* operator->() const noexcept { return ptr_.get(); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // Hands the reference on, to a parameter that takes ownership.
    [[nodiscard]] T* release() noexcept { return ptr_.release(); }
    void reset() noexcept { ptr_.reset(); }

  private:
    explicit GObjectPtr(T* object) noexcept : ptr_(object) {}

    Owner<T, g_object_unref> ptr_;
};

// A weak reference that clears itself when the object dies; safe to read from any thread.
// Pinned in place because GLib records the address of the GWeakRef.
template <typename T> class GWeakPtr {
  public:
    GWeakPtr() noexcept { g_weak_ref_init(&ref_, nullptr); }
    explicit GWeakPtr(T* object) noexcept { g_weak_ref_init(&ref_, object); }
    ~GWeakPtr() { g_weak_ref_clear(&ref_); }
    GWeakPtr(const GWeakPtr&) = delete;
    GWeakPtr& operator=(const GWeakPtr&) = delete;

    // A strong reference for as long as the caller keeps it, or null if the object is gone.
    [[nodiscard]] GObjectPtr<T> lock() const noexcept {
        return GObjectPtr<T>::take(static_cast<T*>(g_weak_ref_get(&ref_)));
    }
    void reset(T* object = nullptr) noexcept { g_weak_ref_set(&ref_, object); }

  private:
    mutable GWeakRef ref_;
};

} // namespace vantorix::platform
