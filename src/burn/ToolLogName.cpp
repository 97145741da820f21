// Where the output of this connection's next tool run is logged.
#include "sys/Process.h"
#include "protocol/Server.h"

String Server::nextToolLogName()
{
    return Process::makeToolLogName(toolLogCounter, user, startTime);
}
