#pragma once

#include <linux/capability.h>

namespace zok::test {

// Takes the rights to read and search any folder out of the calling thread's
// effective capabilities while it lives; threads started meanwhile inherit
// that. So a test running as root meets folder permissions as a user would.
class WithoutFolderOverride {
  public:
    WithoutFolderOverride();
    ~WithoutFolderOverride();
    WithoutFolderOverride(const WithoutFolderOverride&) = delete;
    WithoutFolderOverride& operator=(const WithoutFolderOverride&) = delete;

  private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

}  // namespace zok::test
