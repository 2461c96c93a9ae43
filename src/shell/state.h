#pragma once
// Managed state by type: one value per type, registered once, reachable from any thread.
#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "shell/fatal.h"

namespace shell {

class StateRegistry {
 public:
  // Registers a value of type T. A second registration of T is ignored and the first value
  // stays; answers whether this call registered it.
  template <class T, class... Args>
  bool manage(Args&&... args) {
    std::lock_guard lock(m_);
    auto key = std::type_index(typeid(T));
    if (values_.count(key)) return false;
    values_.emplace(key, std::make_shared<T>(std::forward<Args>(args)...));
    return true;
  }

  // The value of type T; reading a type never registered ends the process.
  template <class T>
  T& get() const {
    T* p = try_get<T>();
    if (!p) {
      fatal_end(std::string("managed state read before it was registered: ") + typeid(T).name());
    }
    return *p;
  }

  template <class T>
  T* try_get() const {
    std::lock_guard lock(m_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return static_cast<T*>(it->second.get());
  }

 private:
  mutable std::mutex m_;
  // Values are never removed or replaced, so references handed out stay valid.
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace shell
