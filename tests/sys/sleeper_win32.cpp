// A child for the Windows child process tests: "sleeper SECONDS" sleeps;
// "sleeper SECONDS FILE" first starts another sleeper and writes that
// grandchild's process id to FILE, so a test can see the whole tree end.
// "sleeper signal HANDLE" sets the event of that handle value, ending with 1
// when it could (the handle was inherited) and 0 otherwise.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <windows.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (std::string(argv[1]) == "signal" && argc >= 3) {
        const auto value = static_cast<std::uintptr_t>(std::strtoull(argv[2], nullptr, 10));
        return ::SetEvent(reinterpret_cast<HANDLE>(value)) ? 1 : 0;
    }
    const DWORD seconds = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
    if (argc >= 3) {
        wchar_t self[MAX_PATH];
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring command = L"\"" + std::wstring(self) + L"\" " + std::to_wstring(seconds);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &started)) {
            return 3;
        }
        ::CloseHandle(started.hThread);
        ::CloseHandle(started.hProcess);
        std::ofstream(argv[2]) << started.dwProcessId << '\n';
    }
    ::Sleep(seconds * 1000);
    return 0;
}
