// The main window: its controls, the six handlers it owns, and how the program starts and ends.
#include "app/Main.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/ThreadFinder.h"
#include "app/ThreadUpdate.h"
#include "platform/Settings.h"
#include "ui/Thread.h"

TForm1* Form1 = nullptr;
TDiscoveryTarget DiscoveryTarget;

namespace {

TLabel* NewLabel(TForm* form, int left, int top, int width, int height, const char* caption) {
    auto* label = new TLabel(form);
    label->SetBounds(left, top, width, height);
    label->SetCaption(caption);
    return label;
}

TButton* NewButton(TForm* form, int left, int top, int width, int height, const char* caption,
                   int tabOrder) {
    auto* button = new TButton(form);
    button->SetBounds(left, top, width, height);
    button->SetCaption(caption);
    button->SetTabOrder(tabOrder);
    return button;
}

TEdit* NewEdit(TForm* form, int left, int top, int width, int height, const std::string& text,
               int tabOrder) {
    auto* edit = new TEdit(form);
    edit->SetBounds(left, top, width, height);
    edit->SetText(text);
    edit->SetTabOrder(tabOrder);
    return edit;
}

}  // namespace

TForm1::TForm1(TObject* Owner) : TForm(Owner) {
    SetCaption("Tarnwick ver1.0.6");
    SetBorderStyle(bsSingle);
    SetBorderIcons(biSystemMenu | biMinimize);
    SetClientSize(440, 188);
    SetPosition(347, 190);
    SetFont("MS Sans Serif", -11);

    // In the order the form creates them.
    Label1 = NewLabel(this, 14, 28, 16, 13, "IP: ");
    Label2 = NewLabel(this, 14, 68, 22, 13, "File: ");
    Label4 = NewLabel(this, 14, 144, 48, 13, "Cam Info: ");
    Label_CamInfo = new TLabel(this);
    Label_CamInfo->SetAutoSize(false);
    Label_CamInfo->SetBounds(80, 144, 265, 13);
    Label5 = NewLabel(this, 16, 108, 46, 13, "Account: ");
    Label6 = NewLabel(this, 224, 108, 52, 13, "Password: ");
    Button_GetCamInfo = NewButton(this, 287, 22, 68, 25, "Camera Info", 1);
    ComboBox_IP = new TComboBox(this);
    ComboBox_IP->SetBounds(40, 24, 185, 21);
    ComboBox_IP->SetText("192.168.0.30");
    ComboBox_IP->SetDropDownCount(20);
    ComboBox_IP->SetItemHeight(13);
    ComboBox_IP->SetTabOrder(5);
    Button_GetIP = NewButton(this, 238, 22, 44, 25, "Get IP", 0);
    Edit_File = NewEdit(this, 40, 64, 265, 21, "", 6);
    Button_Browse = NewButton(this, 309, 62, 60, 25, "Browse...", 3);
    StatusBar1 = new TStatusBar(this);
    StatusBar1->SetBounds(0, 169, 440, 19);
    Button_Update = NewButton(this, 375, 62, 60, 25, "Update", 4);
    Edit_Account = NewEdit(this, 64, 104, 100, 21, "admin", 7);
    Edit_Password =
        NewEdit(this, 280, 104, 100, 21, platform::CurrentSettings().DefaultPassword, 8);
    Edit_Password->SetPasswordChar('*');
    Button_FactoryReset = NewButton(this, 360, 22, 75, 25, "Factory Reset", 2);
    OpenDialog1 = new TOpenDialog(this);
    OpenDialog1->Title = "Please Input FW File for Updating";
    OpenDialog1->Filter = "FW File (pck)|*.pck|All File|*.*";
    OpenDialog1->FilterIndex = 1;
    OpenDialog1->DefaultExt = "pck";
    OpenDialog1->Options = ofHideReadOnly | ofPathMustExist | ofFileMustExist | ofEnableSizing;
    ApplyTabOrder();

    Button_Browse->OnClick = [this](TObject* Sender) { Button_BrowseClick(Sender); };
    Button_GetCamInfo->OnClick = [this](TObject* Sender) { Button_GetCamInfoClick(Sender); };
    Button_GetIP->OnClick = [this](TObject* Sender) { Button_GetIPClick(Sender); };
    OnClose = [this](TObject* Sender, TCloseAction& Action) { FormClose(Sender, Action); };
    Button_Update->OnClick = [this](TObject* Sender) { Button_UpdateClick(Sender); };
    Button_FactoryReset->OnClick = [this](TObject* Sender) { Button_FactoryResetClick(Sender); };

    // HttpCgi, a member, is built by now. The workers start idle and last to the end of the
    // process: they are never deleted.
    Finder = new TThreadFinder(false, DiscoveryTarget.Host.c_str(), DiscoveryTarget.Port);
    Updater = new TThreadUpdate(false);
}

// HttpCgi goes first, then the base form with its controls.
TForm1::~TForm1() {
    if (Form1 == this) Form1 = nullptr;
}

void TForm1::Button_BrowseClick(TObject* /*Sender*/) {
    if (OpenDialog1->Execute()) Edit_File->SetText(OpenDialog1->FileName);
}

void TForm1::Button_GetIPClick(TObject* /*Sender*/) {
    Finder->StartSearch();
}

void TForm1::Button_UpdateClick(TObject* /*Sender*/) {
    Updater->StartUpdate();
}

void TForm1::FormClose(TObject* /*Sender*/, TCloseAction& /*Action*/) {
    Finder->Shutdown();
    Updater->Shutdown();
}

bool ParseDiscoveryTarget(const char* text, TDiscoveryTarget& target) {
    return discovery::ParseTarget(text, target.Host, target.Port);
}

int RunProgram(TApplication& app, const std::function<void()>& createForms, unsigned exitWaitMs) {
    // Whoever started the program learns from the exit code that no window came up.
    bool shown = false;
    try {
        app.Initialize();
        createForms();
        shown = true;
        app.Run();
    } catch (const Exception& e) {
        app.ShowException(e);
    } catch (...) {
        app.ShowException(Exception());
    }
    if (!EndProgram(app, exitWaitMs)) {
        // A worker is still inside a job (a query or a wait on the network). Destroying the
        // window under it is not safe, and nothing is left to save: end here.
        std::fflush(nullptr);
        _exit(0);
    }
    return shown ? 0 : 1;
}

bool EndProgram(TApplication& app, unsigned waitMs) {
    TThread::CloseSynchronize();
    if (!TThread::WaitForAllFinished(waitMs)) return false;
    app.DestroyForms();
    return true;
}
