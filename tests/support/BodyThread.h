#pragma once
// A TThread whose Execute runs a function given by the test, with Synchronize open to it.
#include <functional>
#include <utility>

#include "ui/Thread.h"

namespace testsupport {

class BodyThread : public TThread {
  public:
    // Starts at once unless suspended (then Start() starts it).
    explicit BodyThread(std::function<void(BodyThread&)> body, bool suspended = false)
        : TThread(suspended), body_(std::move(body)) {
        AfterConstruction();
    }
    using TThread::Synchronize;

  protected:
    void Execute() override { body_(*this); }

  private:
    std::function<void(BodyThread&)> body_;
};

}  // namespace testsupport
