// Where the output of this connection's next tool run is logged.
#include "sys/Process.h"
#include "burn/BurnJob.h"

String BurnJob::nextToolLogName()
{
    return Process::makeToolLogName(*toolLogCounter, user.c_str(), connectTime);
}
