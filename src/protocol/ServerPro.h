#pragma once
// The command session the connection handler creates: adds the capability
// lines of this edition after those of Server.
#include "protocol/DVDplusRW.h"

class ServerPro : public DVDplusRW {
 public:
  explicit ServerPro(Socket* socket);
  ~ServerPro() override;

  // The writers' status lines (src/burn/WriterTableStatus.cpp).
  void sendWriterStatus() override;

  // Medium inspection with write protection and DVD media
  // (src/burn/MediumInspection.cpp, DvdMediaInfo.cpp).
  void readTOC() override;
  bool isMediumOK() override;
  void run_DVDplusRW_mediainfo();
  std::string decoratePreparer(const char* text) override;

 protected:
  void sendCapabilities() override;
  // The burn job sequence (src/burn/BurnJob.cpp).
  void jobWithWriter() override;
};
