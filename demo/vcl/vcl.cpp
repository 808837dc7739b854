/*
 * Implements the VCL-like classes over Win32. Owners delete the components created under them, and
 * each control turns its properties into a window. AdoptForm creates the font, the form window and
 * then each child in TabOrder before firing OnCreate, so handlers see live handles. WindowProc
 * finds its TForm through the window's user data and routes clicks and closing back to the C++
 * handlers. Run pumps messages until Terminate posts the quit message.
 */
#include "vcl.h"

#include <commctrl.h>

#include <algorithm>

namespace vcl {

namespace {

const wchar_t kFormClassPrefix[] = L"T";  // window class named after the form's class, as VCL does
constexpr UINT kCodePage936 = 936;

// System colours carry their index in the low byte: clBtnFace is 0x80000000 | COLOR_BTNFACE, so
// this yields COLOR_BTNFACE.
int system_index(TColor colour) { return static_cast<int>(colour & 0xffu); }

}  // namespace

TApplication* Application = nullptr;

// Two passes: the first call returns the UTF-16 length, and the second converts into a buffer of
// that size. Empty text returns early without calling the API.
std::wstring WideFrom936(const AnsiString& text) {
    if (text.empty()) return std::wstring();
    int length = MultiByteToWideChar(kCodePage936, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(kCodePage936, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
    return wide;
}

TComponent::TComponent(TComponent* Owner) {
    // A null owner means nothing deletes this component automatically.
    if (Owner != nullptr) Owner->owned_.push_back(this);
}

TComponent::~TComponent() {
    // Deletes in reverse order of creation, so the most recently created component goes first.
    for (auto it = owned_.rbegin(); it != owned_.rend(); ++it) delete *it;
}

void TButton::CreateWnd(HWND parent, HFONT font) {
    handle_ = CreateWindowExW(0, L"BUTTON", WideFrom936(Caption).c_str(),
                              WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, Left, Top, Width, Height, parent,
                              nullptr, GetModuleHandleW(nullptr), nullptr);
    SendMessageW(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
}

void TProgressBar::CreateWnd(HWND parent, HFONT font) {
    DWORD style = WS_CHILD | WS_VISIBLE | (Orientation == pbVertical ? PBS_VERTICAL : 0);
    handle_ = CreateWindowExW(0, PROGRESS_CLASSW, L"", style, Left, Top, Width, Height, parent, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    SendMessageW(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    // The range, step and any position set before the window existed are applied now, which is why
    // SetPosition works before CreateWnd.
    SendMessageW(handle_, PBM_SETRANGE32, static_cast<WPARAM>(Min), static_cast<LPARAM>(Max));
    SendMessageW(handle_, PBM_SETSTEP, static_cast<WPARAM>(Step), 0);
    SendMessageW(handle_, PBM_SETPOS, static_cast<WPARAM>(position_), 0);
}

void TProgressBar::SetPosition(int value) {
    position_ = value;
    if (handle_ != nullptr) SendMessageW(handle_, PBM_SETPOS, static_cast<WPARAM>(value), 0);
}

TForm::TForm(TComponent* Owner) : TWinControl(Owner) {}

TForm::~TForm() {
    if (handle_ != nullptr) DestroyWindow(handle_);
    if (font_ != nullptr) DeleteObject(font_);
}

void TForm::CreateWnd(HWND, HFONT) {
    // The class is named "T" plus Name, e.g. "TForm1" for Name "Form1".
    const std::wstring class_name = kFormClassPrefix + WideFrom936(Name);
    WNDCLASSEXW window_class = {};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = WindowProc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hCursor = LoadCursor(nullptr, IDC_ARROW);
    window_class.hIcon = LoadIcon(nullptr, IDI_APPLICATION);
    window_class.hbrBackground = GetSysColorBrush(system_index(Color));
    window_class.lpszClassName = class_name.c_str();
    RegisterClassExW(&window_class);
    int x = Left, y = Top;
    // Only poDesigned keeps Left and Top; any other position lets the system place the window.
    if (Position != poDesigned) x = y = CW_USEDEFAULT;
    // this is passed as the creation parameter, so WindowProc can attach the form to its window at
    // WM_NCCREATE.
    handle_ = CreateWindowExW(WS_EX_CONTROLPARENT, class_name.c_str(), WideFrom936(Caption).c_str(),
                              WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, x, y, Width, Height, nullptr, nullptr,
                              GetModuleHandleW(nullptr), this);
}

void TForm::CreateHandles() {
    font_ = CreateFontW(Font.Height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, static_cast<BYTE>(Font.Charset),
                        OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                        WideFrom936(Font.Name).c_str());
    CreateWnd(nullptr, font_);
    // stable_sort keeps insertion order among controls with equal TabOrder.
    std::stable_sort(controls_.begin(), controls_.end(),
                     [](const TWinControl* a, const TWinControl* b) { return a->TabOrder < b->TabOrder; });
    // Creation order is the tab order.
    for (TWinControl* control : controls_) control->CreateWnd(handle_, font_);
}

void TForm::Show() {
    ShowWindow(handle_, SW_SHOWNORMAL);
    UpdateWindow(handle_);
}

// OnClose starts with caHide and may change it. caNone cancels the close; any other action ends
// the application for the main form and hides any other form.
void TForm::Close() {
    TCloseAction action = caHide;
    if (OnClose) OnClose(this, action);
    if (action == caNone) return;
    if (Application != nullptr && Application->MainForm == this) {
        Application->Terminate();
    } else {
        ShowWindow(handle_, SW_HIDE);
    }
}

LRESULT CALLBACK TForm::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    // Messages that arrive before WM_NCCREATE find no form and go straight to DefWindowProcW.
    auto* form = reinterpret_cast<TForm*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (form != nullptr) {
        switch (message) {
            case WM_COMMAND:
                // A button's click arrives at its parent with BN_CLICKED in the high word of
                // wparam and the button's window in lparam. That window is matched against each
                // child button to find the OnClick to run.
                if (HIWORD(wparam) == BN_CLICKED) {
                    for (TWinControl* control : form->controls_) {
                        auto* button = dynamic_cast<TButton*>(control);
                        if (button != nullptr && button->Handle() == reinterpret_cast<HWND>(lparam) &&
                            button->OnClick) {
                            button->OnClick(button);
                            return 0;
                        }
                    }
                }
                break;
            case WM_CTLCOLORSTATIC:
            case WM_CTLCOLORBTN:
                // Gives static and button children the form's background colour; the returned
                // brush fills their background.
                SetBkColor(reinterpret_cast<HDC>(wparam), GetSysColor(system_index(form->Color)));
                return reinterpret_cast<LRESULT>(GetSysColorBrush(system_index(form->Color)));
            case WM_CLOSE:
                form->Close();
                return 0;
            case WM_DESTROY:
                // Cleared so the destructor does not destroy the window a second time.
                form->handle_ = nullptr;
                break;
            default:
                break;
        }
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void TApplication::Initialize() {
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
}

void TApplication::AdoptForm(TForm* form) {
    // The first form adopted becomes the main form.
    if (MainForm == nullptr) MainForm = form;
    form->CreateHandles();
    if (form->OnCreate) form->OnCreate(form);
}

void TApplication::Run() {
    if (MainForm == nullptr) return;
    MainForm->Show();
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        // IsDialogMessageW moves focus between the form's controls with the keyboard; messages it
        // handles are not dispatched again.
        if (MainForm->Handle() != nullptr && IsDialogMessageW(MainForm->Handle(), &message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

void TApplication::Terminate() { PostQuitMessage(0); }

void ShowMessage(const AnsiString& text) {
    // The box is owned by the main form's window when one exists, which makes it modal to that
    // window.
    HWND owner = Application != nullptr && Application->MainForm != nullptr ? Application->MainForm->Handle() : nullptr;
    const std::wstring title = WideFrom936(Application != nullptr ? Application->Title : AnsiString("demo"));
    MessageBoxW(owner, WideFrom936(text).c_str(), title.c_str(), MB_OK);
}

}  // namespace vcl
