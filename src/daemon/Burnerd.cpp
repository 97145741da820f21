#include "daemon/Burnerd.h"

#include <memory>

#include "daemon/Socket.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"

#if __has_include("web/HTTPServer.h")
#include "web/HTTPServer.h"
#define BURNERD_HAVE_HTTP_SERVER 1
#endif

Burnerd::Burnerd(Socket* s) : socket(s)
{
}

Burnerd::~Burnerd()
{
    delete socket;
}

void Burnerd::run()
{
    Log* log = processLog();
    try {
#ifdef BURNERD_HAVE_HTTP_SERVER
        auto server = std::make_unique<HTTPServer>(socket);
        server->run();
#else
        // Seam: until the HTTP handler exists the connection is only closed
        // gently (by the destructor).
#endif
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        log->log(1, String::tmp->append("Exception: ")->append(e->getMessage()));
    } catch (const char* text) {
        log->log(1, String::tmp->append("Catched: ")->append(text));
    }
    log->debug("threads", "terminated");
}
