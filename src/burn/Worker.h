#pragma once
// One writer of a multi-writer burn: a thread that runs the job of one
// writer for its connection and then marks itself done.
#include "burn/BurnJob.h"
#include "foundation/Thread.h"

class BurnJob::Worker : public Thread {
public:
    Worker(BurnJob* job, int key) : job(job), key(key) {}
    ~Worker() override = default;
    void run() override;

private:
    BurnJob* job;
    int key;
};
