#pragma once
// The camera commands that both front ends give: reading the model and firmware version, and
// the factory reset.
#include <cstddef>
#include <string>
#include <string_view>

#include "camera/HttpCGI.h"

namespace camera {

struct Info {
    std::string Brand;
    std::string ProdNbr;
    std::string ProdBuild;
};

// Reads Brand, ProdNbr and ProdBuild of the group General, one query each, in that order;
// false at the first that fails (the rest are not asked for). Values come from the parameter
// table, so each holds at most 63 characters.
bool ReadInfo(THttpCGI& cgi, Info& info);
// The same, with what the last query asked came to in last.
bool ReadInfo(THttpCGI& cgi, Info& info, QueryResult& last);

// The longest Brand, ProdNbr or ProdBuild the fleet takes.
inline constexpr size_t kLongValue = 1024;

// The same queries as ReadInfo, each value taken from its answer's body (QueryResult::Body)
// when it holds at most limit bytes and no zero byte. last: what the last query asked came to.
bool ReadLongInfo(THttpCGI& cgi, Info& info, size_t limit = kLongValue);
bool ReadLongInfo(THttpCGI& cgi, Info& info, QueryResult& last, size_t limit = kLongValue);

// Asks for one parameter of group into the client's table (THttpCGI::ReadParam reads it from
// there); qrSendFailed, nothing sent, when the path would not fit.
QueryResult AskParam(THttpCGI& cgi, const char* group, const char* name);
// Orders the camera's factory reset (THttpCGI::FactoryDefault).
QueryResult FactoryReset(THttpCGI& cgi);

// How a parameter's value stands in an answer body, for a limit on its length.
enum class ValueFault { None, Missing, TooLong, ZeroByte };

// The value of the first line named name in body (parsed as THttpCGI::ParseParamList does),
// into value when it fits limit and holds no zero byte; value is untouched otherwise.
ValueFault FindValue(std::string_view body, std::string_view name, size_t limit,
                     std::string& value);

// Why an accepted answer gave no usable Brand, ProdNbr or ProdBuild: the first of them, in
// that order, whose value in body is too long or holds a zero byte; Missing (and no name) when
// none is.
struct InfoFault {
    ValueFault Fault = ValueFault::Missing;
    const char* Name = "";
};
InfoFault FindInfoFault(std::string_view body, size_t limit);

// The line the window shows: "Model: <Brand>       Ver.:<ProdNbr>-<ProdBuild>".
std::string InfoLine(const Info& info);

// The firmware version as the window shows it: "<ProdNbr>-<ProdBuild>".
std::string VersionText(const Info& info);

// What a query's result code means, for people: "no answer", "connection failed", ...
const char* ResultText(int result);

}  // namespace camera
