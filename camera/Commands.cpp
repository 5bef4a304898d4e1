/*
 * Turns reads of camera parameters and the factory reset into CGI requests that go out through
 * THttpCGI::Ask. A query has to come before its value is read: the short readers look the value up
 * in the client's parameter table, the long ones search the answer's own body under a length
 * limit. When a long read fails although the answer was accepted, FindInfoFault can search that
 * body again to name the cause.
 */
#include "camera/Commands.h"

#include <cstdio>

#include "camera/HttpCGI.h"

namespace {

// The order is shared with the values arrays in both readers below, which pair by index; a new
// name needs a new entry there and a higher loop bound.
const char* const kInfoNames[] = {"Brand", "ProdNbr", "ProdBuild"};

}  // namespace

int THttpCGI::ReadParam(const char* group, const char* name, char* out) {
    out[0] = '\0';
    if (camera::AskParam(*this, group, name).Result != qrOk) return -1;
    return FindParam(name, out) ? 1 : -1;
}

int THttpCGI::FactoryDefault() {
    return camera::FactoryReset(*this).Result == qrOk ? 1 : -1;
}

namespace camera {

QueryResult AskParam(THttpCGI& cgi, const char* group, const char* name) {
    char path[128];
    int n = snprintf(path, sizeof path, "/cgi/admin/param.cgi?action=list&group=%s&name=%s", group,
                     name);
    // snprintf returns the length the whole path needs, so 127 characters still fit beside the
    // terminator and 128 count as cut.
    if (n < 0 || n >= static_cast<int>(sizeof path)) {
        // A cut path asks for another parameter: nothing is sent.
        QueryResult unsent;
        unsent.Result = qrSendFailed;
        return unsent;
    }
    return cgi.Ask(path);
}

QueryResult FactoryReset(THttpCGI& cgi) {
    return cgi.Ask("/cgi/admin/hardfactorydefault.cgi");
}

bool ReadInfo(THttpCGI& cgi, Info& info) {
    QueryResult last;
    return ReadInfo(cgi, info, last);
}

bool ReadInfo(THttpCGI& cgi, Info& info, QueryResult& last) {
    std::string* const values[] = {&info.Brand, &info.ProdNbr, &info.ProdBuild};
    for (size_t i = 0; i < 3; ++i) {
        char value[sizeof ParamEntry::Value];
        last = AskParam(cgi, "General", kInfoNames[i]);
        // Fields are filled as they are read: if ProdNbr fails, Brand is already new and ProdBuild
        // keeps its old value. last.Result can be qrOk on a false return, when the answer lacks
        // the parameter.
        if (last.Result != qrOk || !cgi.FindParam(kInfoNames[i], value)) return false;
        *values[i] = value;
    }
    return true;
}

bool ReadLongInfo(THttpCGI& cgi, Info& info, size_t limit) {
    QueryResult last;
    return ReadLongInfo(cgi, info, last, limit);
}

bool ReadLongInfo(THttpCGI& cgi, Info& info, QueryResult& last, size_t limit) {
    std::string* const values[] = {&info.Brand, &info.ProdNbr, &info.ProdBuild};
    for (size_t i = 0; i < 3; ++i) {
        last = AskParam(cgi, "General", kInfoNames[i]);
        if (last.Result != qrOk) return false;
        if (FindValue(last.Body, kInfoNames[i], limit, *values[i]) != ValueFault::None) {
            return false;
        }
    }
    return true;
}

ValueFault FindValue(std::string_view body, std::string_view name, size_t limit,
                     std::string& value) {
    ValueFault fault = ValueFault::Missing;
    THttpCGI::ForEachParam(body, [&](std::string_view n, std::string_view v) {
        if (n != name) return true;
        // The zero byte is tested first, so an overlong value holding one reports ZeroByte. A
        // value of exactly limit bytes passes.
        if (v.find('\0') != std::string_view::npos) {
            fault = ValueFault::ZeroByte;
        } else if (v.size() > limit) {
            fault = ValueFault::TooLong;
        } else {
            fault = ValueFault::None;
            value.assign(v);
        }
        return false;
    });
    return fault;
}

InfoFault FindInfoFault(std::string_view body, size_t limit) {
    for (const char* name : kInfoNames) {
        std::string unused;
        const ValueFault fault = FindValue(body, name, limit, unused);
        // Missing is passed over, not returned, since the answer to a query for one name need not
        // hold the others.
        if (fault == ValueFault::TooLong || fault == ValueFault::ZeroByte) return {fault, name};
    }
    return {};
}

std::string InfoLine(const Info& info) {
    return "Model: " + info.Brand + "       Ver.:" + VersionText(info);
}

std::string VersionText(const Info& info) {
    return info.ProdNbr + "-" + info.ProdBuild;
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
