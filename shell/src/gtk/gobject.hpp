// Ownership of toolkit objects: an owning pointer for GObjects, a weak one, a signal
// connection that is disconnected with its owner, and the owner of a toplevel window.
// All of them are for the event-loop thread only.
#pragma once

#include <glib-object.h>
#include <gtk/gtk.h>

#include <memory>
#include <utility>

namespace shell::detail {

// Holds one reference to a GObject and drops it when destroyed or reset. Taking over a
// reference that the caller already owns (adopt) and taking a new one (share) are two
// different calls, so that no reference is counted twice or lost.
template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~GObjectPtr() { reset(); }

  // Takes over the reference the caller holds (a constructor's, a "_new" function's).
  static GObjectPtr adopt(T* object) { return GObjectPtr(object); }

  // Takes a reference of its own on an object that somebody else owns. A floating
  // reference is sunk first, so the object is owned here from now on.
  static GObjectPtr share(T* object) {
    if (object != nullptr) g_object_ref_sink(object);
    return GObjectPtr(object);
  }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  void reset() {
    if (object_ != nullptr) g_object_unref(std::exchange(object_, nullptr));
  }

 private:
  explicit GObjectPtr(T* object) : object_(object) {}
  T* object_ = nullptr;
};

// A weak reference to a GObject: it does not keep the object alive, and reads as null
// once the object has begun to go away.
template <class T>
class GObjectWeak {
 public:
  explicit GObjectWeak(T* object = nullptr) { g_weak_ref_init(&ref_, object); }
  GObjectWeak(const GObjectWeak&) = delete;
  GObjectWeak& operator=(const GObjectWeak&) = delete;
  ~GObjectWeak() { g_weak_ref_clear(&ref_); }

  // A strong reference while the object lives, or an empty pointer.
  GObjectPtr<T> lock() { return GObjectPtr<T>::adopt(static_cast<T*>(g_weak_ref_get(&ref_))); }
  void reset() { g_weak_ref_set(&ref_, nullptr); }

 private:
  GWeakRef ref_;
};

// One connected signal handler, disconnected when this is destroyed. It holds its
// instance weakly, so that it never keeps an object alive whose end it is waiting
// for; an instance that has gone took its handlers with it.
class SignalConnection {
 public:
  // Connects `handler` with `data`, which `destroy` frees when the handler is
  // disconnected or the instance finalised, whichever comes first.
  SignalConnection(gpointer instance, const char* signal, GCallback handler, gpointer data, GClosureNotify destroy)
      : instance_(std::make_unique<GObjectWeak<GObject>>(G_OBJECT(instance))),
        id_(g_signal_connect_data(instance, signal, handler, data, destroy, GConnectFlags(0))) {}
  SignalConnection(SignalConnection&& other) noexcept = default;
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
      disconnect();
      instance_ = std::move(other.instance_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  ~SignalConnection() { disconnect(); }

  void disconnect() {
    if (instance_ && id_ != 0) {
      auto instance = instance_->lock();
      if (instance && g_signal_handler_is_connected(instance.get(), id_)) {
        g_signal_handler_disconnect(instance.get(), id_);
      }
    }
    id_ = 0;
    instance_.reset();
  }

 private:
  std::unique_ptr<GObjectWeak<GObject>> instance_;  // a GWeakRef must not move
  gulong id_ = 0;
};

namespace toolkit {
void destroy_window(GtkWindow* window);
}  // namespace toolkit

// A toplevel window. GTK owns toplevels itself (it keeps every one until it is
// destroyed, and a reference of ours would keep a closed window from going), so the
// owner's part is to destroy the window, which this does unless it has gone already.
class ToplevelOwner {
 public:
  ToplevelOwner() = default;
  explicit ToplevelOwner(GtkWindow* window) : window_(std::make_unique<GObjectWeak<GtkWindow>>(window)) {}
  ToplevelOwner(ToplevelOwner&&) noexcept = default;
  ToplevelOwner& operator=(ToplevelOwner&& other) noexcept {
    if (this != &other) {
      reset();
      window_ = std::move(other.window_);
    }
    return *this;
  }
  ~ToplevelOwner() { reset(); }

  // The window while it lives, or null once it has begun to go. GTK's own reference
  // keeps a living toplevel alive, so the pointer stays good for the caller's turn.
  GtkWindow* get() const { return window_ ? window_->lock().get() : nullptr; }
  explicit operator bool() const { return get() != nullptr; }

  void reset() {
    if (!window_) return;
    if (auto window = window_->lock()) toolkit::destroy_window(window.get());
    window_.reset();
  }

 private:
  std::unique_ptr<GObjectWeak<GtkWindow>> window_;
};

}  // namespace shell::detail
