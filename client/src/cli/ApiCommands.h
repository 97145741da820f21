#pragma once
// The subcommands that go through the server's JSON API instead of a
// command session: jobs, job ID, cancel ID and burn --detach.
#include "cli/Options.h"
#include "ui/Prompt.h"
#include "ui/Reporter.h"

namespace discloom {

void listJobs(const Options& o, Reporter& reporter, Terminal& terminal);
// Follows the job to its end; returns normally only when it is done.
void followJob(const Options& o, Reporter& reporter, Terminal& terminal);
void cancelJob(const Options& o, Reporter& reporter, Terminal& terminal);
// Uploads the burn's files into an API session and submits the job; prints
// the job's id.
void burnDetached(const Options& o, Reporter& reporter, Terminal& terminal);

}  // namespace discloom
