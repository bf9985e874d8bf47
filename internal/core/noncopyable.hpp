#pragma once
// The base of every owner of a handle, a file, a lock or a process-wide
// setting: a copy would release it twice, so none can be made.

namespace korvel::core {

class NonCopyable {
 public:
  NonCopyable(const NonCopyable&) = delete;
  NonCopyable& operator=(const NonCopyable&) = delete;

 protected:
  NonCopyable() = default;
  ~NonCopyable() = default;
};

}  // namespace korvel::core
