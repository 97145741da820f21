#pragma once
// The daemon's side of a configuration reload: what wires the lower layers
// anew after the configuration has been read (src/daemon/ConfigReload.cpp).

// New writer queues for the writers found, a new spool store and a new
// accounts store.
void renewWriterQueuesAndStores();

// Makes Config::requestReload run the reload sequence: reload now, or mark
// it pending while command connections are open.
void installReloadRequests();
