#include "burn/Worker.h"

#include "foundation/Exception.h"
#include "foundation/Log.h"

void BurnJob::Worker::run() {
    try {
        job->runWithWriter(key);
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        processLog()->log(5, String::tmp->append("worker ")->append(key)->append(": ")->append(e->getMessage()));
    }
    int k = key % 100;
    if (k < 0) k = -k;
    // The last thing a worker touches: once the flag is set the command
    // thread may end the job and the connection.
    processLog()->log(5, String::tmp->append("worker ")->append(key)->append(" ready"));
    if (k < 20) job->workerDone[k].store(true);
}
