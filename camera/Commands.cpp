#include "camera/Commands.h"

#include <cstdio>

#include "camera/HttpCGI.h"

int THttpCGI::ReadParam(const char* group, const char* name, char* out) {
    out[0] = '\0';
    char path[128];
    int n = snprintf(path, sizeof path, "/cgi/admin/param.cgi?action=list&group=%s&name=%s", group,
                     name);
    if (n < 0 || n >= static_cast<int>(sizeof path)) return -1;  // a cut path asks for another
    if (Query(path) != qrOk) return -1;
    return FindParam(name, out) ? 1 : -1;
}

int THttpCGI::FactoryDefault() {
    return Query("/cgi/admin/hardfactorydefault.cgi") == qrOk ? 1 : -1;
}

namespace camera {

bool ReadInfo(THttpCGI& cgi, Info& info) {
    return cgi.ReadParam("General", "Brand", info.Brand) == 1 &&
           cgi.ReadParam("General", "ProdNbr", info.ProdNbr) == 1 &&
           cgi.ReadParam("General", "ProdBuild", info.ProdBuild) == 1;
}

std::string InfoLine(const Info& info) {
    return std::string("Model: ") + info.Brand + "       Ver.:" + VersionText(info);
}

std::string VersionText(const Info& info) {
    return std::string(info.ProdNbr) + "-" + info.ProdBuild;
}

const char* ResultText(int result) {
    switch (result) {
        case qrOk:
            return "ok";
        case qrConnectFailed:
            return "connection failed";
        case qrSendFailed:
            return "request not sent";
        case qrNoResponse:
            return "no answer";
        case qrBadResponse:
            return "answer refused";
        default:
            return "not asked";
    }
}

}  // namespace camera
