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
