/*
 * Lowers the calling thread's effective capabilities, then puts the saved set back in the
 * destructor, which has to run on the same thread.
 */
#include "support/without_folder_override.h"

#include <cstring>
#include <initializer_list>

#include <sys/syscall.h>
#include <unistd.h>

namespace zok::test {

WithoutFolderOverride::WithoutFolderOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2];
    std::memcpy(reduced, saved_, sizeof reduced);
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        // Capability 2 is bit 2 of word 0. The permitted set keeps it, so it can be raised again.
        reduced[capability / 32].effective &= ~(1u << (capability % 32));
    }
    active_ = syscall(SYS_capset, &header_, reduced) == 0;
}

WithoutFolderOverride::~WithoutFolderOverride() {
    if (active_) syscall(SYS_capset, &header_, saved_);
}

}  // namespace zok::test
