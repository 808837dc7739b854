// The few VCL classes the demo is written against, over plain Win32: a form
// with OnCreate and OnClose, push buttons with OnClick, a progress bar, the
// application object and ShowMessage. Texts are 8-bit code page 936 and are
// shown through the wide calls, whatever the system's ANSI code page.
#pragma once

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace vcl {

using AnsiString = std::string;

enum TCloseAction { caNone, caHide, caFree, caMinimize };
enum TPosition { poDesigned, poDefault, poScreenCenter };
enum TProgressBarOrientation { pbHorizontal, pbVertical };

// System colours are 0x80000000 plus the system colour's index, as in VCL.
using TColor = unsigned;
constexpr TColor clBtnFace = 0x80000000u | COLOR_BTNFACE;
constexpr TColor clWindowText = 0x80000000u | COLOR_WINDOWTEXT;

class TObject {
public:
    virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;
using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;

// Owns the components created with it as owner.
class TComponent : public TObject {
public:
    explicit TComponent(TComponent* Owner);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;
    AnsiString Name;

private:
    std::vector<TComponent*> owned_;
};

struct TFont {
    AnsiString Name = "MS Sans Serif";
    int Height = -11;
    int Charset = DEFAULT_CHARSET;
    TColor Color = clWindowText;
};

class TWinControl : public TComponent {
public:
    explicit TWinControl(TComponent* Owner) : TComponent(Owner) {}
    int Left = 0;
    int Top = 0;
    int Width = 0;
    int Height = 0;
    int TabOrder = 0;
    AnsiString Caption;
    HWND Handle() const { return handle_; }

protected:
    friend class TForm;
    virtual void CreateWnd(HWND parent, HFONT font) = 0;
    HWND handle_ = nullptr;
};

class TButton : public TWinControl {
public:
    explicit TButton(TComponent* Owner) : TWinControl(Owner) {}
    TNotifyEvent OnClick;

protected:
    void CreateWnd(HWND parent, HFONT font) override;
};

class TProgressBar : public TWinControl {
public:
    explicit TProgressBar(TComponent* Owner) : TWinControl(Owner) {}
    TProgressBarOrientation Orientation = pbHorizontal;
    int Min = 0;
    int Max = 100;
    int Step = 1;
    void SetPosition(int value);

protected:
    void CreateWnd(HWND parent, HFONT font) override;

private:
    int position_ = 0;
};

class TForm : public TWinControl {
public:
    explicit TForm(TComponent* Owner);
    ~TForm() override;
    TColor Color = clBtnFace;
    TFont Font;
    TPosition Position = poDesigned;
    TNotifyEvent OnCreate;
    TCloseEvent OnClose;

    // Child controls, in tab order.
    void InsertControl(TWinControl* control) { controls_.push_back(control); }
    void Show();
    void Close();

protected:
    void CreateWnd(HWND parent, HFONT font) override;

private:
    friend class TApplication;
    void CreateHandles();
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    std::vector<TWinControl*> controls_;
    HFONT font_ = nullptr;
};

class TApplication : public TComponent {
public:
    TApplication() : TComponent(nullptr) {}
    AnsiString Title = "demo";
    TForm* MainForm = nullptr;

    void Initialize();
    template <typename Form>
    void CreateForm(Form*& reference) {
        reference = new Form(this);
        AdoptForm(reference);
    }
    void Run();
    void Terminate();

private:
    void AdoptForm(TForm* form);
};

extern TApplication* Application;

// A modal message box with text and one OK button; returns once it is closed.
void ShowMessage(const AnsiString& text);

// Code page 936 text as UTF-16.
std::wstring WideFrom936(const AnsiString& text);

}  // namespace vcl
