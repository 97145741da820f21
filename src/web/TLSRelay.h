#pragma once

class SSLSocket;

// Carries the bytes of one HTTPS connection between its TLS side and one end
// of a local socket pair, whose other end the ordinary HTTP code serves as
// if it were the client. Runs until the HTTP side has closed its sending
// half and everything it sent is passed on, or the client is gone or takes
// nothing for the write limit of the TLS side. Closes `end` when it returns.
void relayTLS(SSLSocket* tls, int end);
