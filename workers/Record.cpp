/*
 * Turns stages and outcomes into fixed lowercase words, and a word back into its outcome.
 * OutcomeFromName compares its text with what OutcomeName returns, so the spelling stands in one
 * place and both directions agree.
 */
#include "workers/Record.h"

namespace fleet {

const char* StageName(Stage stage) {
    switch (stage) {
        case Stage::Waiting:
            return "waiting";
        case Stage::Connecting:
            return "connecting";
        case Stage::Reading:
            return "reading";
        case Stage::Uploading:
            return "uploading";
        case Stage::Installing:
            return "installing";
        case Stage::Verifying:
            return "verifying";
        case Stage::Done:
            return "done";
    }
    return "";
}

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Pending:
            return "pending";
        case Outcome::Success:
            return "success";
        case Outcome::Current:
            return "current";
        case Outcome::Failure:
            return "failure";
        case Outcome::Skipped:
            return "skipped";
        case Outcome::Interrupted:
            return "interrupted";
        case Outcome::Planned:
            return "planned";
    }
    return "";
}

std::optional<Outcome> OutcomeFromName(std::string_view name) {
    // A new outcome must be added to this list as well as to the switch, or its own name would
    // give nothing. The match is exact: "Success" and "" find no outcome.
    for (Outcome o : {Outcome::Pending, Outcome::Success, Outcome::Current, Outcome::Failure,
                      Outcome::Skipped, Outcome::Interrupted, Outcome::Planned}) {
        if (name == OutcomeName(o)) return o;
    }
    return std::nullopt;
}

}  // namespace fleet
