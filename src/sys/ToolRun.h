#pragma once
// Runs a helper program directly (no shell) with a text on its standard
// input, hands each line of its merged output to a callback, and returns its
// exit status. Used for the mail program and the PAM helper, whose input
// holds secrets: the input only ever travels through the pipe.
#include <functional>
#include <string>
#include <vector>

class ToolRun {
public:
    // args[0] is the program (searched on PATH when it holds no "/").
    explicit ToolRun(std::vector<std::string> args);

    // Every wait for the program (input accepted, output line, exit) is
    // limited to timeoutSeconds. Returns the exit status (0 to 255), 128 when
    // the program could not be executed, or -1 when it could not be started,
    // was killed by a signal or had to be stopped after a time limit.
    int run(const std::string& input, const std::function<void(const char*)>& onLine, int timeoutSeconds);

private:
    std::vector<std::string> args;
};
