#pragma once
// Ctrl-C handling: the handler only counts; the job loop decides what a
// first and a second interrupt mean.
namespace discloom {

void installInterruptHandler();
int interruptCount();
void resetInterrupts();

}  // namespace discloom
