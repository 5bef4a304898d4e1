/*
 * Searches for cameras on a worker thread and lists them in the window. StartSearch, called on the
 * UI thread, prepares the window and then arms the loop by clearing Idle. RunJob runs the search
 * and its callback leaves each reply in the Found fields, which ShowFoundCamera reads on the UI
 * thread through Synchronize. Setting Idle again ends the job.
 */
#include "app/ThreadFinder.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "app/Main.h"
#include "platform/Clock.h"

namespace {

constexpr uint32_t FinishedPollMs = 5;

}  // namespace

TThreadFinder::TThreadFinder(bool CreateSuspended, const char* destinationHost,
                             uint16_t destinationPort)
    : TWorkerThread(CreateSuspended), started_(!CreateSuspended) {
    outlet_.Port = destinationPort;
    outlet_.DestinationValid = destinationHost != nullptr &&
                               inet_pton(AF_INET, destinationHost, &outlet_.Destination) == 1;
    discovery::InitRequest(RequestBuf);
    AfterConstruction();
}

TThreadFinder::~TThreadFinder() {
    // A body that was never started would never report Finished, so waiting for it would hang.
    if (!started_) return;
    QuitRequested.store(true);
    Stop.RequestStop();
    while (!Finished()) platform::Sleep(FinishedPollMs);
}

void TThreadFinder::StartSearch() {
    if (State.load() == wsBusy) return;
    if (Form1 != nullptr) {
        Form1->TakeTarget();
        Form1->ComboBox_IP->Items->Clear();
        Form1->StatusBar1->SetSimpleText("");
    }
    // Comes last: once Idle is false the worker may start adding cameras, and clearing the list
    // after that would lose them.
    Idle.store(false);
}

void TThreadFinder::ShowFoundCamera() {
    if (Form1 == nullptr) return;
    TComboBox* box = Form1->ComboBox_IP;
    box->Items->Add(FoundAddress);
    const int count = box->Items->Count();
    // Only the first camera fills the edit text; later replies just extend the list.
    if (count == 1) box->SetText(FoundAddress);
    Form1->StatusBar1->SetSimpleText(discovery::FoundText(static_cast<size_t>(count)));
}

void TThreadFinder::Execute() {
    RunLoop();
}

void TThreadFinder::RunJob() {
    const std::vector<discovery::Outlet> outlets{outlet_};
    discovery::Search(outlets, Sequence, RequestBuf, Stop.Token(),
                      [&](const discovery::Reply& reply) {
                          std::memcpy(ReplyBuf, reply.Datagram, sizeof ReplyBuf);
                          const fleet::Target camera = discovery::ReplyTarget(reply, outlets);
                          FoundPort = camera.Port;
                          FoundAddress = fleet::TargetText(camera);
                          Synchronize([this] { ShowFoundCamera(); });
                      });
    Idle.store(true);
}
