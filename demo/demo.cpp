/*
 * Builds the demo's window in code and connects its two buttons to the library, which is loaded by
 * name when the form is created and freed when it closes. Each press looks up the export it needs
 * through LibHandle and calls it with fixed user, software and version values. It then shows the
 * outcome in a message box. Download progress reaches the progress bar through DownloadProgress
 * and the global Form1.
 */
#include "demo.h"

#include <objbase.h>

#include "texts.h"

// Set by Application.CreateForm in WinMain; DownloadProgress depends on it.
TForm1* Form1 = nullptr;
// Shared by all the form's handlers; null means the library is not loaded or has been freed.
HMODULE LibHandle = nullptr;

namespace {

const char kUserId[] = "10";
const char kSoftwareId[] = "134";
const char kCurrentVersion[] = "2.0.0";
const char kDownloadUrl[] = "https://localhost/downes/tavo.rar";
const char kSavePath[] = "D:/001.rar";

using GetLatestVersion = decltype(&get_latest_version);
using CheckUpdate = decltype(&check_update);
using DownloadFile = decltype(&download_file);

// Through void (*)(), the generic function pointer, as the compiler asks.
template <typename Function>
Function find_export(const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(LibHandle, name)));
}

// Copies a ReturnedText into text (a null one leaves it empty) and releases it.
void take_returned_text(char* returned, vcl::AnsiString& text) {
    if (returned == nullptr) return;
    text = returned;
    CoTaskMemFree(returned);
}

}  // namespace

TForm1::TForm1(TComponent* Owner) : vcl::TForm(Owner) {
    // The form as designed.
    Name = "Form1";
    Left = 709;
    Top = 194;
    Width = 822;
    Height = 563;
    Caption = "Form1";
    Color = vcl::clBtnFace;
    Font.Name = "MS Sans Serif";
    Font.Height = -11;
    Font.Charset = DEFAULT_CHARSET;
    Font.Color = vcl::clWindowText;
    Position = vcl::poDesigned;
    // Events are lambdas that forward to the member handlers. AdoptForm fires OnCreate only after
    // every window has been created.
    OnCreate = [this](TObject* Sender) { FormCreate(Sender); };
    OnClose = [this](TObject* Sender, TCloseAction& Action) { FormClose(Sender, Action); };

    Button3 = new vcl::TButton(this);
    Button3->Name = "Button3";
    Button3->Left = 72;
    Button3->Top = 176;
    Button3->Width = 281;
    Button3->Height = 81;
    Button3->Caption = texts::kButton3Caption;
    Button3->TabOrder = 0;
    Button3->OnClick = [this](TObject* Sender) { Button3Click(Sender); };
    // Windows are created sorted by TabOrder, so the order of insertion matters only among equal
    // TabOrder values.
    InsertControl(Button3);

    Button4 = new vcl::TButton(this);
    Button4->Name = "Button4";
    Button4->Left = 400;
    Button4->Top = 176;
    Button4->Width = 257;
    Button4->Height = 89;
    Button4->Caption = texts::kButton4Caption;
    Button4->TabOrder = 1;
    Button4->OnClick = [this](TObject* Sender) { Button4Click(Sender); };
    InsertControl(Button4);

    ProgressBar1 = new vcl::TProgressBar(this);
    ProgressBar1->Name = "ProgressBar1";
    ProgressBar1->Left = 32;
    ProgressBar1->Top = 328;
    ProgressBar1->Width = 745;
    ProgressBar1->Height = 81;
    ProgressBar1->Orientation = vcl::pbHorizontal;
    // The range stays at the default 0 to 100, which matches the percentages that DownloadProgress
    // passes.
    ProgressBar1->Step = 1;
    ProgressBar1->TabOrder = 2;
    InsertControl(ProgressBar1);
}

void TForm1::FormCreate(TObject*) {
    // A failure leaves 0 and is reported at the first press.
    LibHandle = LoadLibraryA(texts::kLibraryFileName);
}

void TForm1::FormClose(TObject*, TCloseAction&) {
    if (LibHandle != nullptr) FreeLibrary(LibHandle);
    // Cleared so that any press arriving after this reports the library as missing.
    LibHandle = nullptr;
}

void TForm1::Button3Click(TObject*) {
    if (LibHandle == nullptr) {
        vcl::ShowMessage(texts::kLibraryNotFound);
        return;
    }
    // Released on every exit, also when an exception passes through.
    vcl::AnsiString newest_version;
    vcl::AnsiString download_address;
    vcl::AnsiString message;

    GetLatestVersion latest = find_export<GetLatestVersion>("get_latest_version");
    // The newest version is optional: without this export, or on a null reply, it stays empty in
    // the message.
    if (latest != nullptr) take_returned_text(latest(kUserId, kSoftwareId), newest_version);

    CheckUpdate check = find_export<CheckUpdate>("check_update");
    if (check == nullptr) {
        vcl::ShowMessage(texts::kCheckUpdateNotFound);
        return;
    }
    take_returned_text(check(kUserId, kSoftwareId, kCurrentVersion), download_address);
    // A null or empty address from check_update means no update is needed.
    if (download_address.empty()) {
        vcl::ShowMessage(texts::kNoUpdate);
        return;
    }
    message = texts::kUpdateNeeded;
    message += newest_version;
    message += texts::kDownloadAddress;
    message += download_address;
    vcl::ShowMessage(message);
}

void TForm1::Button4Click(TObject*) {
    if (LibHandle == nullptr) {
        vcl::ShowMessage(texts::kLibraryNotFound);
        return;
    }
    DownloadFile download = find_export<DownloadFile>("download_file");
    if (download == nullptr) {
        vcl::ShowMessage(texts::kDownloadNotFound);
        return;
    }
    // Called directly from the click handler. Progress goes to DownloadProgress, and only a result
    // of 1 counts as success.
    const std::int32_t result = download(kDownloadUrl, kSavePath, DownloadProgress);
    vcl::ShowMessage(result == 1 ? texts::kDownloadSucceeded : texts::kDownloadFailed);
}

// Reaches the bar through the global Form1, so it must not run before CreateForm has set that
// pointer.
void NIMBREL_CALL DownloadProgress(std::int32_t percent) { Form1->ProgressBar1->SetPosition(percent); }
