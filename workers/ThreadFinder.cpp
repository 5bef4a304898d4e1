// placeholder: compiling stubs until the discovery worker lands
#include "workers/ThreadFinder.h"
TThreadFinder::TThreadFinder(bool s, const char*, uint16_t p) : TThread(s), destinationAddress_(0), destinationPort_(p) { AfterConstruction(); }
TThreadFinder::~TThreadFinder() {}
void TThreadFinder::StartSearch() {}
void TThreadFinder::Shutdown() {}
void TThreadFinder::ShowFoundCamera() {}
void TThreadFinder::Execute() { State = wsStopped; }
void TThreadFinder::Search() {}
