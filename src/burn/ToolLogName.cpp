// Where the output of this connection's next tool run is logged.
#include "burn/BurnJob.h"
#include "sys/Process.h"

String BurnJob::nextToolLogName() { return Process::makeToolLogName(*toolLogCounter, user.c_str(), connectTime); }
