#pragma once
// The pieces of the status page ("/status.html") and the whole about page
// ("/about.html"), handed to the page renderer through its insert table, and
// the start-up of the history and the status server.
#include <string>

#include "foundation/String.h"

class Status {
public:
    Status();
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;

    // Each returns a new String (the caller deletes it). Texts that clients
    // or drives choose are escaped for HTML.
    static String* connectionsTable();
    static String* sessionsTable();
    static String* statistics();
    static String* storeTable();
    static String* writersTable();
    static String* aboutPage();

    // Registers the pieces with the page renderer.
    static void registerInserts();

    // The process-wide object (made by startStatus).
    static Status* get();
};

// Start-up: the Status object and its page pieces, the history read back
// from the sessions file, and the status server when statusPortNo is set.
void startStatus();
