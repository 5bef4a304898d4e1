/*
 * Adds to the message of a camera that failed with HTTP 401 whose account was refused, and leaves
 * other messages unchanged. Explained works on copies; applying it twice would add the text twice,
 * as the result and status stay the same.
 */
#include "cli/Refusals.h"

namespace cli {

std::string FailureMessage(const fleet::Record& r) {
    if (r.Result != fleet::Outcome::Failure || r.HttpStatus != 401) return r.Message;
    const char* account = r.MakerAccount ? "maker" : "admin";
    std::string whose;
    if (r.User.empty()) {
        whose = std::string("with no user for the ") + account + " account";
    } else if (!r.MakerAccount && r.User == "admin") {
        // The default admin account gets the short form; a user "joe" there reads "for the admin
        // account joe".
        whose = "for admin";
    } else {
        whose = std::string("for the ") + account + " account " + r.User;
    }
    std::string text = r.Message;
    text += ": wrong user or password (HTTP 401) ";
    text += whose;
    return text;
}

fleet::Record Explained(fleet::Record record) {
    record.Message = FailureMessage(record);
    return record;
}

std::vector<fleet::Record> Explained(std::vector<fleet::Record> records) {
    for (fleet::Record& r : records) r.Message = FailureMessage(r);
    return records;
}

}  // namespace cli
