/*
 * Creates the application and its single form, then pumps messages until the form closes it.
 */
#include "demo.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    vcl::TApplication application;
    vcl::Application = &application;
    application.Initialize();
    application.CreateForm(Form1);
    application.Run();
    vcl::Application = nullptr;
    return 0;
}
