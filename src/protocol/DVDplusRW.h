#pragma once
// The command session with DVD writing: overrides the burn operations that
// belong to DVD media, and adds verification, disc reading and disc copy
// (src/burn/DvdWriting.cpp, Verification.cpp, DiscCopy.cpp).
#include "protocol/Server.h"

class DVDplusRW : public Server {
 public:
  explicit DVDplusRW(Socket* socket);
  ~DVDplusRW() override;

  // DVD writing with growisofs and dvd+rw-format.
  void writeDVD(const char* tool) override;
  void run_cdrecordBlank(const char* mode) override;
  void growisofs();
  void run_DVDplusRW_format(bool force);

  // Verification of a written disc and reading a disc into the session.
  void verify() override;
  // Reads the first sectors into a scratch file: wakes the drive up.
  void run_readcd();
  // count 0: the disc's size in 2048-byte sectors from its volume
  // descriptor; count above 0: the sectors appended to the current track.
  int run_readcd(int start, int count);
  void readImageCommand();

  // Disc copy from a reading drive onto the writer.
  void burnCopyCommand();
  void run_cdrdaoCopy();
  void run_cdrecordCopy();
  void ejectReader();

  // For a disc copy: the writer-table index of the reading drive.
  int readerIndex = -1;
  // The verification reloads the medium first, unless growisofs just did.
  bool reloadBeforeVerify = true;

 protected:
  void burnCopy() override;
  void readImage() override;
};
