#pragma once
#include <cstdint>

// The states a worker's loop goes through.
enum TWorkerState : int32_t { wsStopped = 0, wsIdle = 1, wsBusy = 2 };
