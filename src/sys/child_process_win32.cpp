#include "sys/child_process.h"

#include <cerrno>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include <windows.h>

#include "base/failure.h"
#include "sys/wide_text_win32.h"

namespace zok {

namespace {

// Ends the child with this code when it is told to stop: Windows has no
// signals, and an exit code of 1 is what a forced end usually reports.
constexpr UINT STOPPED_EXIT_CODE = 1;

// Quotes one argument so that the child's C runtime splits it back out
// unchanged: backslashes double only where a quote follows them.
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring result = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        result.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        result.push_back(c);
    }
    result.append(backslashes * 2, L'\\');
    result.push_back(L'"');
    return result;
}

int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_BAD_EXE_FORMAT:
            return ENOEXEC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        default:
            return EINVAL;
    }
}

// A kernel handle that closes itself.
class OwnedHandle {
  public:
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    ~OwnedHandle() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, nullptr); }

  private:
    HANDLE handle_;
};

// A job that ends every process in it when its last handle closes, so the
// child's own children end with it.
HANDLE new_job() {
    OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (job.get() == nullptr) throw system_failure(errno_of(::GetLastError()));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
        throw system_failure(errno_of(::GetLastError()));
    }
    return job.release();
}

// The attribute list of a new process that names the only handles it
// inherits.
class InheritedHandles {
  public:
    explicit InheritedHandles(std::span<HANDLE> handles) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
            throw system_failure(errno_of(::GetLastError()));
        }
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         handles.data(), handles.size_bytes(), nullptr, nullptr)) {
            const DWORD error = ::GetLastError();
            ::DeleteProcThreadAttributeList(list_);
            throw system_failure(errno_of(error));
        }
    }
    ~InheritedHandles() { ::DeleteProcThreadAttributeList(list_); }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

  private:
    // Aligned as new[] aligns, for the list's pointers.
    std::vector<std::byte> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& command, Group group) {
    if (command.empty()) throw Failure(OS_ERROR, "no program to start");
    std::wstring command_line;
    for (const std::string& argument : command) {
        if (!command_line.empty()) command_line.push_back(L' ');
        command_line += quoted(wide(argument));
    }
    // Standard input, output and error on NUL.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const OwnedHandle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                                OPEN_EXISTING, 0, nullptr));
    if (null_device.get() == INVALID_HANDLE_VALUE) {
        throw system_failure(errno_of(::GetLastError()));
    }
    // Only these are inherited, whatever else of this process is inheritable
    // (a library's handle, one a host program made).
    HANDLE inherited[] = {null_device.get()};
    const InheritedHandles attributes(inherited);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_device.get();
    startup.StartupInfo.hStdOutput = null_device.get();
    startup.StartupInfo.hStdError = null_device.get();
    startup.lpAttributeList = attributes.get();

    OwnedHandle job(group == Group::own ? new_job() : nullptr);
    PROCESS_INFORMATION started{};
    // Without an application name, Windows looks a bare program name up on
    // the search path and adds ".exe" to it. Suspended until it is in its job,
    // so that nothing it starts escapes the job.
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                          nullptr, nullptr, &startup.StartupInfo, &started)) {
        throw system_failure(errno_of(::GetLastError()), command.front());
    }
    OwnedHandle process(started.hProcess);
    const OwnedHandle thread(started.hThread);
    if (job.get() != nullptr && !::AssignProcessToJobObject(job.get(), process.get())) {
        const DWORD error = ::GetLastError();
        ::TerminateProcess(process.get(), STOPPED_EXIT_CODE);
        throw system_failure(errno_of(error));
    }
    ::ResumeThread(thread.get());
    pid_ = static_cast<pid_t>(started.dwProcessId);
    leads_group_ = group == Group::own;
    process_ = process.release();
    job_ = job.release();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      leads_group_(std::exchange(other.leads_group_, false)),
      exit_status_(std::exchange(other.exit_status_, {})),
      process_(std::exchange(other.process_, nullptr)),
      job_(std::exchange(other.job_, nullptr)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        leads_group_ = std::exchange(other.leads_group_, false);
        exit_status_ = std::exchange(other.exit_status_, {});
        process_ = std::exchange(other.process_, nullptr);
        job_ = std::exchange(other.job_, nullptr);
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

// Windows has no polite request to end: both end the child, and with a job
// of its own everything it started.
void ChildProcess::terminate() { kill(); }

void ChildProcess::kill() {
    if (process_ == nullptr || exit_status_) return;
    const BOOL ended = job_ != nullptr ? ::TerminateJobObject(job_, STOPPED_EXIT_CODE)
                                       : ::TerminateProcess(process_, STOPPED_EXIT_CODE);
    if (!ended) throw system_failure(errno_of(::GetLastError()));
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    if (process_ == nullptr || exit_status_) return exit_status_;
    const auto wait_ms = static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(
        0, std::min<std::chrono::milliseconds::rep>(timeout.count(), INFINITE - 1)));
    if (::WaitForSingleObject(process_, wait_ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    exit_status_ = static_cast<int>(code);
    return exit_status_;
}

void ChildProcess::release() noexcept {
    if (process_ != nullptr) {
        if (!exit_status_) {
            if (job_ != nullptr) {
                ::TerminateJobObject(job_, STOPPED_EXIT_CODE);
            } else {
                ::TerminateProcess(process_, STOPPED_EXIT_CODE);
            }
            ::WaitForSingleObject(process_, INFINITE);
        }
        ::CloseHandle(process_);
    }
    if (job_ != nullptr) ::CloseHandle(job_);
    process_ = nullptr;
    job_ = nullptr;
    pid_ = -1;
    leads_group_ = false;
    exit_status_.reset();
}

}  // namespace zok
