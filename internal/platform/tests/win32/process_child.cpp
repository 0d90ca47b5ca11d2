// The program that the process tests start: it reports what it was given
// (its arguments as CommandLineToArgvW reads them, its environment, its
// directory, its input) and behaves as a case needs (exit codes, console
// break handling, a child of its own). Everything goes out through
// WriteFile, so the bytes are the UTF-8 that it made.

#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <string>

namespace {

void put(HANDLE h, const std::string& s) {
    DWORD n = 0;
    ::WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

void out(const std::string& s) {
    put(::GetStdHandle(STD_OUTPUT_HANDLE), s);
}

std::string utf8(const wchar_t* w) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    s.resize(s.empty() ? 0 : s.size() - 1);
    return s;
}

std::string hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

// Long enough for any test, short enough that a leaked child goes by itself.
void linger() {
    ::Sleep(120000);
}

int breakExit = 0;

BOOL WINAPI onBreakExit(DWORD event) {
    if (event != CTRL_BREAK_EVENT) return FALSE;
    ::ExitProcess(static_cast<UINT>(breakExit));
}

BOOL WINAPI onBreakIgnore(DWORD) {
    return TRUE;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 2) return 100;
    const std::wstring mode = argv[1];
    if (mode == L"argv") {
        // One line per argument after the mode, in hex: an argument may hold
        // a line break.
        for (int i = 2; i < argc; ++i)
            out(hex(utf8(argv[i])) + "\n");
        return 0;
    }
    if (mode == L"env") {
        wchar_t* block = ::GetEnvironmentStringsW();
        for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1)
            out(utf8(e) + "\n");
        return 0;
    }
    if (mode == L"cwd") {
        wchar_t dir[MAX_PATH];
        ::GetCurrentDirectoryW(MAX_PATH, dir);
        out(utf8(dir) + "\n");
        return 0;
    }
    if (mode == L"stdin") {
        char buf[16];
        DWORD n = 0;
        BOOL ok = ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr);
        out(ok && n == 0 ? "eof\n" : "data\n");
        return 0;
    }
    if (mode == L"exit" && argc == 5) {
        out(utf8(argv[2]));
        put(::GetStdHandle(STD_ERROR_HANDLE), utf8(argv[3]));
        return static_cast<int>(std::wcstoul(argv[4], nullptr, 10));
    }
    if (mode == L"write-handle" && argc == 3) {
        // Writes to a handle value that the parent did not mean to pass.
        auto h =
            reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(argv[2], nullptr, 10)));
        DWORD n = 0;
        if (::GetFileType(h) == FILE_TYPE_PIPE && ::WriteFile(h, "leak", 4, &n, nullptr)) {
            out("wrote\n");
        } else {
            out("no handle\n");
        }
        return 0;
    }
    if (mode == L"linger") {
        linger();
        return 0;
    }
    if (mode == L"sleep") {
        out("ready\n");
        linger();
        return 0;
    }
    if (mode == L"break-exit" && argc == 3) {
        breakExit = static_cast<int>(std::wcstoul(argv[2], nullptr, 10));
        ::SetConsoleCtrlHandler(onBreakExit, TRUE);
        out("ready\n");
        linger();
        return 0;
    }
    if (mode == L"break-ignore") {
        ::SetConsoleCtrlHandler(onBreakIgnore, TRUE);
        out("ready\n");
        linger();
        return 0;
    }
    if (mode == L"tree") {
        // A child of its own that holds the same output: the output ends
        // only when both have gone. The first line is the child's pid.
        wchar_t self[MAX_PATH];
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring line = L"\"" + std::wstring(self) + L"\" linger";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                              &pi)) {
            return 101;
        }
        out(std::to_string(pi.dwProcessId) + "\n");
        linger();
        return 0;
    }
    return 100;
}
