/*
 * Makes the link object that jobs run on and translates a finished load into a StepResult.
 */
#include "app/JobLink.h"

std::unique_ptr<TKX_RS> NewJobLink(platform::IPortProvider& ports) {
    auto link = std::make_unique<TKX_RS>(nullptr, nullptr, TLinkPlatform{&ports, nullptr});
    link->SetLineMode(0);
    return link;
}

// The loaders have told the user already; what is left is how the load ended, as a job's result.
StepResult ResultOfLoad(TKX_RS::TLoadOutcome outcome) {
    using Outcome = TKX_RS::TLoadOutcome;
    StepResult result;
    switch (outcome) {
    case Outcome::Done:
        result.Result = StepResult::Done;
        return result;
    case Outcome::Cancelled:
        result.Result = StepResult::Cancelled;
        return result;
    case Outcome::TimedOut:
        result.Result = StepResult::TimedOut;
        return result;
    case Outcome::NoFile:
    case Outcome::TooLong:
        // A missing or overlong file differs from the other failures only in Kind; the break leads
        // to the same Failed result below, while link failures keep the default Kind.
        result.Kind = ErrorKind::InputFile;
        break;
    case Outcome::None:
    case Outcome::WrongController:
    case Outcome::SpeedRefused:
    case Outcome::LinkFailure:
        break;
    }
    result.Result = StepResult::Failed;
    // Marks the failure as already reported, so the caller need not tell the user twice.
    result.Shown = true;
    return result;
}
