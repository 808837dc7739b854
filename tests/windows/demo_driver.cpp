// Drives demo.exe the way a user would: starts it, finds Form1, presses its
// buttons, reads and closes each message box, reads the progress bar.
//
//   demo_driver.exe [--shots DIR] [--console FILE] DEMO_EXE STEP...
//   steps: press:Button3 press:Button4 bar layout shot:NAME pause:MS close
//
// The demo's own standard output (the library's trace lines) goes to FILE.
//
// Prints one line per finding, UTF-8, CR and LF written as \r and \n:
//   message: TEXT | no message | bar: N | layout: NAME LEFT TOP WIDTH HEIGHT | exit: CODE
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// How long press polls for a message box after a click: two minutes.
constexpr DWORD kMessageWaitMs = 120000;
constexpr int kMessageTextId = 0xffff;  // the text control of a message box

// Set once the demo has started, and find_top_level matches only windows of this process. Windows
// of the same class in other programs are therefore ignored.
DWORD demo_process_id = 0;
// Stays empty unless --shots is given, and screenshot then does nothing.
std::wstring shots_folder;

// The first conversion call only measures the length and the second fills the buffer. CR and LF
// are then escaped so each finding stays on one output line: a CR LF pair is printed as the four
// characters \r\n.
std::string utf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &bytes[0], length, nullptr, nullptr);
    std::string escaped;
    for (char c : bytes) {
        if (c == '\r') {
            escaped += "\\r";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Flushes after every line, so whoever reads the pipe sees each finding at once, even if the
// driver is later killed.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Carries the sought class into the EnumWindows callback and the first match back out. found stays
// null when nothing matches.
struct Search {
    const wchar_t* class_name;
    HWND found;
};

// Returning FALSE stops the enumeration at the first visible window of the demo process whose
// class name matches exactly, case included.
BOOL CALLBACK find_top_level(HWND window, LPARAM parameter) {
    auto* search = reinterpret_cast<Search*>(parameter);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t name[64];
    if (process == demo_process_id && IsWindowVisible(window) && GetClassNameW(window, name, 64) &&
        lstrcmpW(name, search->class_name) == 0) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

HWND top_level(const wchar_t* class_name) {
    Search search{class_name, nullptr};
    EnumWindows(find_top_level, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Polls every 50 ms, so a 60000 ms wait makes at most 1200 searches. Returns null on timeout.
HWND wait_for_top_level(const wchar_t* class_name, DWORD ms) {
    for (DWORD waited = 0; waited < ms; waited += 50) {
        if (HWND window = top_level(class_name)) return window;
        Sleep(50);
    }
    return nullptr;
}

// The form's children of one class, in creation (tab) order.
std::vector<HWND> children(HWND form, const wchar_t* class_name) {
    std::vector<HWND> found;
    for (HWND child = GetWindow(form, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        wchar_t name[64];
        // Class names are compared without regard to case here, unlike the exact match in
        // find_top_level.
        if (GetClassNameW(child, name, 64) && lstrcmpiW(name, class_name) == 0) found.push_back(child);
    }
    return found;
}

std::wstring window_text(HWND window) {
    wchar_t text[4096] = {};
    DWORD_PTR ignored;
    // SMTO_ABORTIFHUNG gives up at once on a hung window, and the call also gives up after 5 s.
    // The zeroed buffer then yields an empty string. Longer text is cut to 4095 characters plus
    // the terminator.
    SendMessageTimeoutW(window, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000, &ignored);
    return text;
}

// Saves the screen area of window as a 24-bit BMP.
void screenshot(HWND window, const std::wstring& name) {
    if (shots_folder.empty()) return;
    RECT area;
    GetWindowRect(window, &area);
    const int width = area.right - area.left, height = area.bottom - area.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY);
    BITMAPINFOHEADER info = {};
    info.biSize = sizeof info;
    info.biWidth = width;
    // A positive height makes GetDIBits write rows bottom-up, which is the order a BMP file stores
    // them.
    info.biHeight = height;
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    // Each BMP row is padded to a multiple of 4 bytes: a 101-pixel-wide window needs 303 bytes,
    // rounded up to 304.
    const DWORD row = ((width * 3 + 3) / 4) * 4;
    std::vector<unsigned char> pixels(row * height);
    GetDIBits(memory, bitmap, 0, height, pixels.data(), reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
    BITMAPFILEHEADER file_header = {};
    // The bytes 'B' and 'M', written little-endian as the BMP signature.
    file_header.bfType = 0x4d42;
    // The pixels follow the two headers directly, because a 24-bit image has no colour table.
    file_header.bfOffBits = sizeof file_header + sizeof info;
    file_header.bfSize = file_header.bfOffBits + static_cast<DWORD>(pixels.size());
    const std::wstring path = shots_folder + L"\\" + name + L".bmp";
    if (FILE* file = _wfopen(path.c_str(), L"wb")) {
        fwrite(&file_header, sizeof file_header, 1, file);
        fwrite(&info, sizeof info, 1, file);
        fwrite(pixels.data(), 1, pixels.size(), file);
        fclose(file);
    }
    // Restores the old bitmap before the bitmap is deleted. This runs whether or not the file
    // could be opened, so the GDI objects are always released.
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
}

// index counts Button-class children in creation order; wmain passes 0 for Button3 and 1 for
// Button4. The click is posted rather than sent, so the driver goes on polling while the demo's
// handler shows its modal box.
void press(HWND form, std::size_t index, const std::wstring& name) {
    std::vector<HWND> buttons = children(form, L"Button");
    if (index >= buttons.size()) {
        say("no such button");
        return;
    }
    PostMessageW(buttons[index], BM_CLICK, 0, 0);
    // #32770 is the dialog class of message boxes. Any visible dialog of the demo matches, not
    // only one opened by this click.
    HWND box = wait_for_top_level(L"#32770", kMessageWaitMs);
    if (box == nullptr) {
        say("no message");
        return;
    }
    Sleep(300);  // let it paint before the picture
    say("message: " + utf8(window_text(GetDlgItem(box, kMessageTextId))));
    screenshot(box, name);
    // Posting IDOK closes the box as its OK button would. The loop then waits up to 10 s for it to
    // vanish, so the next press does not find the same box again.
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    for (int waited = 0; waited < 10000 && IsWindow(box) && IsWindowVisible(box); waited += 50) Sleep(50);
}

// The form is printed in screen coordinates and the controls relative to the form. Names are
// assigned by position, buttons first and then the bar. With fewer than two buttons, the bar is
// printed under a button's name.
void layout(HWND form) {
    RECT outer;
    GetWindowRect(form, &outer);
    say("layout: Form1 " + std::to_string(outer.left) + " " + std::to_string(outer.top) + " " +
        std::to_string(outer.right - outer.left) + " " + std::to_string(outer.bottom - outer.top));
    const char* names[] = {"Button3", "Button4", "ProgressBar1"};
    std::vector<HWND> controls = children(form, L"Button");
    for (HWND bar : children(form, PROGRESS_CLASSW)) controls.push_back(bar);
    for (std::size_t i = 0; i < controls.size() && i < 3; ++i) {
        RECT area;
        GetWindowRect(controls[i], &area);
        // Maps the rectangle's two corners from screen to form client coordinates.
        MapWindowPoints(nullptr, form, reinterpret_cast<POINT*>(&area), 2);
        say(std::string("layout: ") + names[i] + " " + std::to_string(area.left) + " " + std::to_string(area.top) +
            " " + std::to_string(area.right - area.left) + " " + std::to_string(area.bottom - area.top));
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int at = 1;
    std::wstring console_path;
    // Options are read only before the demo path, and each takes the following argument as its
    // value. A trailing --shots with no value is taken as the demo path instead.
    while (at + 1 < argc && (lstrcmpW(argv[at], L"--shots") == 0 || lstrcmpW(argv[at], L"--console") == 0)) {
        (lstrcmpW(argv[at], L"--shots") == 0 ? shots_folder : console_path) = argv[at + 1];
        at += 2;
    }
    if (at >= argc) {
        std::fprintf(stderr, "usage: demo_driver [--shots DIR] DEMO_EXE STEP...\n");
        return 2;
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    HANDLE console = INVALID_HANDLE_VALUE;
    if (!console_path.empty()) {
        // The handle must be inheritable and CreateProcessW must inherit handles for the demo to
        // write its stdout and stderr into the file. Standard input stays the driver's own.
        SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
        console = CreateFileW(console_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = console;
        startup.hStdError = console;
    }
    PROCESS_INFORMATION process = {};
    // The path is quoted so spaces in it do not split the command line. The demo gets no
    // arguments.
    std::wstring command = L"\"" + std::wstring(argv[at]) + L"\"";
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, console != INVALID_HANDLE_VALUE, 0, nullptr, nullptr,
                        &startup, &process)) {
        say("cannot start the demo");
        return 1;
    }
    demo_process_id = process.dwProcessId;
    HWND form = wait_for_top_level(L"TForm1", 60000);
    if (form == nullptr) {
        say("no form");
        TerminateProcess(process.hProcess, 1);
        return 1;
    }
    say("form: " + utf8(window_text(form)));
    Sleep(500);
    for (int i = at + 1; i < argc; ++i) {
        const std::wstring step = argv[i];
        if (step == L"press:Button3") {
            press(form, 0, L"message-" + std::to_wstring(i));
        } else if (step == L"press:Button4") {
            press(form, 1, L"message-" + std::to_wstring(i));
        } else if (step == L"bar") {
            std::vector<HWND> bars = children(form, PROGRESS_CLASSW);
            // Reports the first progress bar's current position.
            say(bars.empty() ? "no bar" : "bar: " + std::to_string(SendMessageW(bars[0], PBM_GETPOS, 0, 0)));
        } else if (step == L"layout") {
            layout(form);
        } else if (step.rfind(L"pause:", 0) == 0) {
            // Sleeps the given number of milliseconds. Text that is not a number makes _wtoi
            // return 0, so no pause happens.
            Sleep(static_cast<DWORD>(_wtoi(step.c_str() + 6)));
        } else if (step.rfind(L"shot:", 0) == 0) {
            screenshot(form, step.substr(5));
        } else if (step == L"close") {
            PostMessageW(form, WM_CLOSE, 0, 0);
            if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) say("demo did not end");
        } else {
            say("unknown step");
        }
    }
    // If the steps left the demo running, it is asked to close here and given 30 s. If it still
    // runs, GetExitCodeProcess reports STILL_ACTIVE as the exit code.
    DWORD code = STILL_ACTIVE;
    if (WaitForSingleObject(process.hProcess, 0) != WAIT_OBJECT_0) {
        PostMessageW(form, WM_CLOSE, 0, 0);
        WaitForSingleObject(process.hProcess, 30000);
    }
    GetExitCodeProcess(process.hProcess, &code);
    say("exit: " + std::to_string(code));
    if (console != INVALID_HANDLE_VALUE) CloseHandle(console);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // Returns 0 even when findings show failures. Success or failure is judged from the printed
    // lines.
    return 0;
}
