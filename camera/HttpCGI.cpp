// placeholder: compiling stubs until the camera client lands
#include "camera/HttpCGI.h"
THttpCGI::THttpCGI() {}
THttpCGI::~THttpCGI() {}
void THttpCGI::SetTarget(char*) {}
bool THttpCGI::DetectProxy() { return false; }
void THttpCGI::BuildGetHead(char*, int, const char*) {}
void THttpCGI::BuildPostHead(char*, int, const char*) {}
void THttpCGI::AppendAuthorization(char*, int) {}
void THttpCGI::EncodeBase64(char*, int) {}
int THttpCGI::Query(const char*) { return qrConnectFailed; }
bool THttpCGI::FindParam(const char*, char*) { return false; }
void THttpCGI::EnterParamLock() {}
void THttpCGI::LeaveParamLock() {}
int THttpCGI::ReadParam(const char*, const char*, char*) { return -1; }
int THttpCGI::FactoryDefault() { return -1; }
