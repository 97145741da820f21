/*
 * Serves one accepted connection with an HTTPServer and logs an Exception or a thrown text instead
 * of letting it leave run. The server object is destroyed on leaving the try block, while the
 * socket stays until the Burnerd itself is deleted.
 */
#include "daemon/Burnerd.h"

#include <memory>

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "sys/Socket.h"

#include "web/HTTPServer.h"

Burnerd::Burnerd(Socket* s) : socket(s) {}

Burnerd::~Burnerd() { delete socket; }

void Burnerd::run() {
    Log* log = processLog();
    try {
        auto server = std::make_unique<HTTPServer>(socket);
        server->run();
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        log->log(1, String::tmp->append("Exception: ")->append(e->getMessage()));
    } catch (const char* text) {
        log->log(1, String::tmp->append("Catched: ")->append(text));
    }
    log->debug("threads", "terminated");
}
