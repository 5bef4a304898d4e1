#pragma once
// TThreadFinder: the camera search behind Get IP. Broadcasts one discovery request and lists
// every camera that answers.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "app/WorkerThread.h"
#include "workers/Discovery.h"

class TThreadFinder : public TWorkerThread {
  public:
    // The destination defaults to the limited broadcast address; tests aim it at loopback.
    // destinationHost must be a dotted IPv4 address.
    explicit TThreadFinder(bool CreateSuspended, const char* destinationHost = "255.255.255.255",
                           uint16_t destinationPort = discovery::DefaultPort);
    // Asks the thread body to end and waits until it has: destroy the worker only where its
    // Synchronize can complete (not on the UI thread while a step is pending).
    ~TThreadFinder() override;

    void StartSearch();
    void ShowFoundCamera();

    uint8_t RequestBuf[discovery::RequestSize] = {};
    uint8_t ReplyBuf[discovery::ReplySize] = {};
    uint32_t Sequence = 0;
    std::string FoundAddress;
    int32_t FoundPort = 0;

  protected:
    void Execute() override;
    // One search.
    void RunJob() override;

  private:
    // The one outlet of the window's search: no interface of its own.
    discovery::Outlet outlet_;
    // Whether the constructor started the thread body (the destructor waits for it).
    bool started_ = false;
};
