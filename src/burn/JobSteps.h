#pragma once
// How the job registry names what a job is doing: the state of the writer
// a job's thread holds, the final reply, and the retention of finished
// jobs as the configuration asks for it.
#include <string>

namespace JobSteps {

// The registry's state for a writer table state (WriterSlot::State): a
// reserved writer waits for its medium, blanking is the writing of a blank
// job, reading a disc makes an image. Null for a free writer (nothing to say).
const char* stateOfWriter(int writerState);
// Whether the writer state's percentage is the job's progress.
bool writerStateHasProgress(int writerState);
// The final state for how a job ended: a reply "OK ..." is done, a
// cancelled wait is cancelled, anything else failed.
const char* finalState(bool ok, bool cancelled);
// The report name of a "report NAME" hint line, or "".
std::string reportOfHint(const char* kind, const std::string& text);

// Forgets finished jobs beyond the items jobRetentionMinutes and
// jobRetentionCount (called when a job finishes and when the jobs are read).
void pruneAsConfigured();

}  // namespace JobSteps
