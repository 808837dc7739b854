// The unit demo: the main form and the progress callback.
#pragma once

#include <cstdint>

#include "nimbrel.h"
#include "vcl/vcl.h"

using vcl::TCloseAction;
using vcl::TComponent;
using vcl::TObject;

// The main form; its controls and handlers are created and wired in the constructor, not from a
// form resource.
class TForm1 : public vcl::TForm {
public:  // published
    vcl::TButton* Button3;
    vcl::TButton* Button4;
    vcl::TProgressBar* ProgressBar1;
    void FormCreate(TObject* Sender);
    void FormClose(TObject* Sender, TCloseAction& Action);
    void Button3Click(TObject* Sender);
    void Button4Click(TObject* Sender);

public:
    explicit TForm1(TComponent* Owner);
};

// Defined in demo.cpp and read by DownloadProgress.
extern TForm1* Form1;
extern HMODULE LibHandle;

void NIMBREL_CALL DownloadProgress(std::int32_t percent);
