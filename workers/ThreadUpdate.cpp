// placeholder: compiling stubs until the update worker lands
#include "workers/ThreadUpdate.h"
TThreadUpdate::TThreadUpdate(bool s) : TThread(s) { AfterConstruction(); }
TThreadUpdate::~TThreadUpdate() {}
void TThreadUpdate::StartUpdate() {}
void TThreadUpdate::Shutdown() {}
void TThreadUpdate::ShowUpdateStatus() {}
void TThreadUpdate::EnableCommands() {}
void TThreadUpdate::Execute() { State = wsStopped; }
