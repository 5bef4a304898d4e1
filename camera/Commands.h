#pragma once
// The camera commands that both front ends give: reading the model and firmware version, and
// the factory reset.
#include <string>

#include "camera/HttpCGI.h"

namespace camera {

struct Info {
    // Table values hold at most 63 characters.
    char Brand[sizeof ParamEntry::Value] = {};
    char ProdNbr[sizeof ParamEntry::Value] = {};
    char ProdBuild[sizeof ParamEntry::Value] = {};
};

// Reads Brand, ProdNbr and ProdBuild of the group General, one query each, in that order;
// false at the first that fails (the rest are not asked for).
bool ReadInfo(THttpCGI& cgi, Info& info);

// The line the window shows: "Model: <Brand>       Ver.:<ProdNbr>-<ProdBuild>".
std::string InfoLine(const Info& info);

// The firmware version as the window shows it: "<ProdNbr>-<ProdBuild>".
std::string VersionText(const Info& info);

// What a query's result code means, for people: "no answer", "connection failed", ...
const char* ResultText(int result);

}  // namespace camera
