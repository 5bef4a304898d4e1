#pragma once
// Helpers shared by the tests.
#include <functional>
#include <string>

namespace testsupport {

// Runs the Qt event loop (so that Synchronize steps run) until pred() is true or ms pass (real
// time). Returns pred()'s last value.
bool ProcessEventsUntil(const std::function<bool()>& pred, int ms);
// Runs the Qt event loop for ms milliseconds.
void ProcessEventsFor(int ms);
// True when the process runs as root (namespace tests skip otherwise).
bool IsRoot();
// Path of the tarnwick-cam program (from the TARNWICK_CAM environment variable).
std::string SimCameraProgram();

}  // namespace testsupport
