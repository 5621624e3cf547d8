#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/piped_child.h"
#include "support/temp_folder.h"

namespace zok::test {

// Served by HostedFolder: a small file under a non-ASCII name and a larger one.
extern const std::string NOTE_NAME;
extern const std::string NOTE;
extern const std::size_t DATA_SIZE;

// A folder served by zok_test_host, in a process of its own, until the
// object goes.
class HostedFolder {
  public:
    // options: zok_test_host's options after the folder.
    explicit HostedFolder(const std::vector<std::string>& options);
    ~HostedFolder();
    HostedFolder(const HostedFolder&) = delete;
    HostedFolder& operator=(const HostedFolder&) = delete;

    int direct() const { return direct_; }
    int forwarded() const { return forwarded_; }
    PipedChild& process() { return *process_; }

  private:
    TempFolder folder_;
    std::unique_ptr<PipedChild> process_;
    int direct_ = 0;
    int forwarded_ = 0;
};

// Lists the folder and fetches both files, each request with a client of
// its own, and checks what arrived.
void expect_both_files(int port, const std::string& password, bool use_password);

}  // namespace zok::test
