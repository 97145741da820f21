#include "sys/ToolOutput.h"

#include "foundation/Exception.h"
#include "sys/Process.h"

ToolOutput runTool(const char* path, std::initializer_list<const char*> args, int lineTimeoutSeconds) {
    ToolOutput out;
    Process p(path);
    for (const char* a : args) p.addArg(a);
    p.setOutputLog(nullptr);
    p.logArgs();
    p.start(nullptr, false);
    // Nothing is ever written to a checked tool; one that reads its input
    // sees the end at once instead of waiting.
    p.closeStdin();
    try {
        while (char* line = p.readLine(lineTimeoutSeconds)) out.lines.emplace_back(line);
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        p.terminate();
        throw new Exception(String::tmp->append(path)
                                ->append(" gave no answer within ")
                                ->append(lineTimeoutSeconds)
                                ->append(" seconds"));
    }
    out.result = p.getResult();
    return out;
}
