// Looks at the window of a postwick.exe running in the same wine prefix, as a user would:
//   window_probe texts          its state and the text of each control, one a line
//   window_probe answer yes|no  closes it, prints the question asked, answers it
// Exits 2 when there is no window or no question within 30 s.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr DWORD patience = 30000;

void print(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Through the window's own thread, as any other program would ask it.
std::wstring textOf(HWND window) {
    wchar_t text[2048] = {};
    SendMessageTimeoutW(window, WM_GETTEXT, std::size(text), reinterpret_cast<LPARAM>(text),
                        SMTO_ABORTIFHUNG, 5000, nullptr);
    return text;
}

template <typename Find>
HWND waitFor(Find find) {
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < patience) {
        if (HWND found = find()) return found;
        Sleep(50);
    }
    return nullptr;
}

// The program's own, not one that a test of the window made in the same prefix.
bool ofThePostwickProgram(HWND window) {
    DWORD id = 0;
    GetWindowThreadProcessId(window, &id);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (!process) return false;
    wchar_t image[MAX_PATH] = {};
    DWORD size = std::size(image);
    const bool named = QueryFullProcessImageNameW(process, 0, image, &size);
    CloseHandle(process);
    const std::wstring name(image, size);
    const std::wstring program = L"\\postwick.exe";
    return named && name.size() >= program.size() &&
           _wcsicmp(name.c_str() + name.size() - program.size(), program.c_str()) == 0;
}

HWND mainWindow() {
    return waitFor([] {
        HWND window = nullptr;
        while ((window = FindWindowExW(nullptr, window, L"PostwickMainWindow", L"Postwick")))
            if (ofThePostwickProgram(window)) return window;
        return HWND{};
    });
}

int texts(HWND window) {
    print(std::wstring(L"iconic ") + (IsIconic(window) ? L"yes" : L"no"));
    for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        const bool shown = GetWindowLongW(child, GWL_STYLE) & WS_VISIBLE;
        print(std::to_wstring(GetDlgCtrlID(child)) + (shown ? L" " : L" hidden ") + textOf(child));
    }
    return 0;
}

struct Question {
    HWND owner;
    HWND box = nullptr;
};

BOOL CALLBACK isQuestion(HWND window, LPARAM found) {
    auto& question = *reinterpret_cast<Question*>(found);
    wchar_t type[16] = {};
    GetClassNameW(window, type, std::size(type));
    if (std::wcscmp(type, L"#32770") != 0 || GetWindow(window, GW_OWNER) != question.owner)
        return TRUE;
    question.box = window;
    return FALSE;
}

int answer(HWND window, bool yes) {
    PostMessageW(window, WM_CLOSE, 0, 0);
    Question question{window};
    HWND box = waitFor([&] {
        EnumWindows(&isQuestion, reinterpret_cast<LPARAM>(&question));
        return question.box;
    });
    if (!box) {
        std::fputs("window_probe: no question was asked\n", stderr);
        return 2;
    }
    print(textOf(box));
    print(textOf(GetDlgItem(box, 0xFFFF)));
    SendMessageW(GetDlgItem(box, yes ? IDYES : IDNO), BM_CLICK, 0, 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The texts' own line ends, not doubled by a text-mode stream.
    _setmode(_fileno(stdout), _O_BINARY);
    const bool asksTexts = argc == 2 && std::strcmp(argv[1], "texts") == 0;
    const bool answers = argc == 3 && std::strcmp(argv[1], "answer") == 0 &&
                         (std::strcmp(argv[2], "yes") == 0 || std::strcmp(argv[2], "no") == 0);
    if (!asksTexts && !answers) {
        std::fputs("usage: window_probe texts | answer yes|no\n", stderr);
        return 64;
    }
    HWND window = mainWindow();
    if (!window) {
        std::fputs("window_probe: no Postwick window\n", stderr);
        return 2;
    }
    return asksTexts ? texts(window) : answer(window, std::strcmp(argv[2], "yes") == 0);
}
