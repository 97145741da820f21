// What the command loop needs from the burn jobs: the plain Server's answers
// to the job commands. DVDplusRW overrides them with the disc copy
// (src/burn/DiscCopy.cpp), the readImage job and the verification
// (src/burn/Verification.cpp) and the DVD writing (src/burn/DvdWriting.cpp);
// a Server without them answers "not available". The burnSession job and the
// blank command live with the burn job sequence (src/burn/BurnJob.cpp), the
// writer table's side of the listener with the writer queues
// (src/burn/WriterQueuesServer.cpp).
#include <cctype>
#include <cstring>

#include "foundation/Exception.h"
#include "protocol/Server.h"

void Server::blank() {
  // The blank type is read from the words after the command word.
  const char* rest = line;
  while (*rest != '\0' && isspace(static_cast<unsigned char>(*rest))) rest++;
  while (*rest != '\0' && !isspace(static_cast<unsigned char>(*rest))) rest++;
  blankCommand(rest);
}
void Server::burnCopy() { throw new Exception("not available"); }
void Server::readImage() { throw new Exception("not available"); }

// DVDplusRW overrides these too.
void Server::writeDVD(const char*) { throw new Exception("DVD writing not available"); }
void Server::verify() { throw new Exception("verification not available"); }

void Server::acceptInsertedMedium() {}
void Server::reexamineMedium() {}
