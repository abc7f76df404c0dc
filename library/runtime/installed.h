// The instance of a component that the program's start-up built and installed, for the
// package-level functions that forward to it (a package's Default()).
//
//   Executor& Default() {
//     static Installed<Executor> slot([] { return new Executor(runtime::Default()); });
//     return slot.Get();
//   }
//
// Until an instance is installed, Get builds a stand-in with make on its first use (a test of
// the package alone, a tool that does not go through start-up); the stand-in lives with the
// process. Start-up installs its instance before anything uses the package.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

namespace library::runtime {

template <class T>
class Installed {
 public:
  explicit Installed(std::function<T*()> make) : make_(std::move(make)) {}
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

  T& Get() {
    if (T* t = installed_.load(std::memory_order_acquire)) return *t;
    std::call_once(made_, [this] { stand_in_ = make_(); });
    return *stand_in_;  // never destroyed: tasks of its own may outlive the caller
  }

  // Installs t, which the caller keeps alive while it is installed; null goes back to the
  // stand-in.
  void Install(T* t) { installed_.store(t, std::memory_order_release); }

 private:
  std::function<T*()> make_;
  std::atomic<T*> installed_{nullptr};
  std::once_flag made_;
  T* stand_in_ = nullptr;
};

}  // namespace library::runtime
