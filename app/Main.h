#pragma once
// TForm1: the main window. It owns the camera web client and starts the two workers.
#include <cstdint>
#include <functional>
#include <string>

#include "camera/HttpCGI.h"
#include "ui/Forms.h"
#include "workers/Discovery.h"

class TThreadFinder;
class TThreadUpdate;

class TForm1 : public TForm {
  public:
    explicit TForm1(TObject* Owner);
    ~TForm1() override;

    TLabel* Label1;
    TButton* Button_GetCamInfo;
    TComboBox* ComboBox_IP;
    TButton* Button_GetIP;
    TLabel* Label2;
    TEdit* Edit_File;
    TButton* Button_Browse;
    TStatusBar* StatusBar1;
    TLabel* Label4;
    TLabel* Label_CamInfo;
    TOpenDialog* OpenDialog1;
    TButton* Button_Update;
    TLabel* Label5;
    TLabel* Label6;
    TEdit* Edit_Account;
    TEdit* Edit_Password;
    TButton* Button_FactoryReset;

    THttpCGI HttpCgi;
    TThreadFinder* Finder = nullptr;
    TThreadUpdate* Updater = nullptr;

    void Button_BrowseClick(TObject* Sender);
    void Button_GetCamInfoClick(TObject* Sender);
    void Button_GetIPClick(TObject* Sender);
    void FormClose(TObject* Sender, TCloseAction& Action);
    void Button_UpdateClick(TObject* Sender);
    void Button_FactoryResetClick(TObject* Sender);

    // Copies the window's address (and, unless addressOnly, account and password) into HttpCgi.
    void TakeTarget(bool addressOnly = false);
};

extern TForm1* Form1;

// Where Get IP sends its request. The window's constructor hands it to the discovery worker;
// program start may aim it elsewhere (TARNWICK_DISCOVERY_TARGET=address[:port]), as `make run` does
// so that the demo never broadcasts on the LAN, and tests aim it at loopback.
struct TDiscoveryTarget {
    std::string Host = "255.255.255.255";
    uint16_t Port = discovery::DefaultPort;
};
extern TDiscoveryTarget DiscoveryTarget;

// Reads "host:port" or "host" (the discovery port) into target; false, leaving it unchanged, when
// the text is empty or its port is not 1 to 65535.
bool ParseDiscoveryTarget(const char* text, TDiscoveryTarget& target);

// Program start once the settings are read: initialises the application, runs createForms
// (which creates the window), runs the message loop and shows an exception that escapes, once.
// Then EndProgram; when that leaves a worker running, the process ends at once (exit code 0),
// without destroying the window. Returns 0, or 1 when the window could not be shown (no display,
// or an exception before the message loop began).
int RunProgram(TApplication& app, const std::function<void()>& createForms,
               unsigned exitWaitMs = 3000);

// After the message loop: no worker step runs on the UI thread any more (a worker blocked in
// Synchronize is released), and the workers get up to waitMs to finish. When all have, the
// forms are destroyed and the result is true. When one has not, it may still use the window or
// HttpCgi: nothing is destroyed and the result is false.
bool EndProgram(TApplication& app, unsigned waitMs = 3000);
