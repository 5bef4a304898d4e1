#include "app/ThreadUpdate.h"

#include <cstdio>

#include "app/Main.h"
#include "camera/HttpCGI.h"
#include "platform/Settings.h"
#include "workers/UpdateJob.h"

namespace {

// Brings the job's progress numbers to the window.
class WindowSink : public update::Sink {
  public:
    explicit WindowSink(TThreadUpdate& worker) : worker_(worker) {}
    void Progress(int32_t progress) override { worker_.ShowProgress(progress); }

  private:
    TThreadUpdate& worker_;
};

}  // namespace

TThreadUpdate::TThreadUpdate(bool CreateSuspended) : TWorkerThread(CreateSuspended) {
    AfterConstruction();
}

TThreadUpdate::~TThreadUpdate() {}

void TThreadUpdate::StartUpdate() {
    // A job that is running, or armed and about to run, reads the fields written below.
    if (State.load() > wsIdle || !Idle.load()) return;
    Form1->Button_GetIP->SetEnabled(false);
    Form1->Button_GetCamInfo->SetEnabled(false);
    Form1->Button_Update->SetEnabled(false);
    Form1->Button_FactoryReset->SetEnabled(false);
    Form1->TakeTarget(true);
    const platform::Settings& settings = platform::CurrentSettings();
    THttpCGI::CopyText(Form1->HttpCgi.UserName, sizeof Form1->HttpCgi.UserName,
                       settings.MakerUser.c_str());
    THttpCGI::CopyText(Form1->HttpCgi.Password, sizeof Form1->HttpCgi.Password,
                       settings.MakerPassword.c_str());
    Form1->StatusBar1->SetSimpleText("Update FW...");
    PackagePath = Form1->Edit_File->Text();
    Idle.store(false);
}

void TThreadUpdate::ShowUpdateStatus() {
    Form1->StatusBar1->SetSimpleText(StatusText);
    if (OnStatusShown) OnStatusShown(StatusText);
}

void TThreadUpdate::EnableCommands() {
    Form1->Button_GetIP->SetEnabled(true);
    Form1->Button_GetCamInfo->SetEnabled(true);
    Form1->Button_Update->SetEnabled(true);
    Form1->Button_FactoryReset->SetEnabled(true);
}

void TThreadUpdate::Execute() {
    RunLoop();
}

void TThreadUpdate::SetMessage(const char* text) {
    std::snprintf(StatusText, sizeof StatusText, "%s", text);
}

void TThreadUpdate::ShowProgress(int32_t progress) {
    Progress = progress;
    std::snprintf(StatusText, sizeof StatusText, "FW Update process %d", Progress);
    Synchronize([this] { ShowUpdateStatus(); });
}

void TThreadUpdate::RunJob() {
    StatusText[0] = '\0';
    WindowSink sink(*this);
    // The job takes the target and the maker account from the window's client, and polls
    // through a client of its own that the stop reaches.
    update::Job job(Form1->HttpCgi, Stop.Token(), sink);
    SetMessage(job.Run(PackagePath).Message);
    EndJob();
    Idle.store(true);
}

void TThreadUpdate::EndJob() {
    // The job's last message is always shown, even when a progress text equal to it was.
    Synchronize([this] { ShowUpdateStatus(); });
    Synchronize([this] { EnableCommands(); });
}
