#pragma once
// One command session: the line protocol of a client connection. Server
// reads and checks command lines, decodes their arguments, dispatches them
// to the handlers and sends the replies. DVDplusRW and ServerPro derive from
// it and add what belongs to DVD writing and the capability list.
#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/String.h"
#include "burn/BurnOptions.h"
#include "store/Store.h"

class Socket;
class InputStream;
class Session;
class Queue;
struct WriterSlot;
class Cdrecord;

class Server : public SlotWaiter {
  // The batched send path of status lines (the writer part, the send lock).
  friend class LineBatch;

 public:
  static constexpr int kLineSize = 1024;
  static constexpr int kMaxArgs = 5;
  static constexpr int kArgSize = 2048;

  explicit Server(Socket* socket);
  virtual ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // greet, then readAndExecute until the session ends.
  void run();
  void greet();
  void readAndExecute();
  // The dispatcher; works on line.
  void execute();

  // "OK " / "ERR " and the formatted text; one per command.
  void replyOk(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void replyError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void replyError(String* tmpText);
  // kind, a blank and the text.
  void sendMessage(const char* kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void sendMessage(const char* kind, String* tmpText);
  void postLine(const String& text, int level);
  void writeLine(const String& text);
  // postLine's decision for the calling thread: false when its lines are
  // dropped, else prefix gets what goes in front of them ("W2 " or nothing).
  // LineBatch builds many lines at once with it.
  bool messagePrefix(std::string& prefix);

  // The history line of a finished burn job (src/burn/LogSession.cpp):
  // what is the job code, result "OK" or the error text (a temporary result
  // is released). Takes the sessions lock itself.
  void logSession(const char* what, String* result);

  // The listener of the burn jobs' waiting loops; true ends the wait.
  bool wasCancelled(int seconds);

  // Writer queues and reservation (src/burn/WriterQueuesServer.cpp, Worker.h).
  class Worker;
  // Waits until key has at most wanted jobs ahead of it in queue, telling
  // the client its rank; true when the client cancelled.
  bool waitForService(Queue& queue, int wanted, int key);
  // Joins the queue of the writer the client named, or else the queues of
  // every writer that can write its medium at its speed.
  void enqueueForOptions(int key);
  // Waits for a writer in the writer queues and reserves it for this thread.
  void reserveDevice(int key);
  // The writer the calling thread owns; throws "Internal error: Has no writer".
  WriterSlot& currentWriterSlot();
  // One job with one writer: queue, reserve, jobWithWriter, leave the queues.
  void runWithWriter(int key);
  // The start of the burnSession job: the copies over one or more writers.
  void burnCopies();
  // One status line per configured writer (code 199).
  virtual void sendWriterStatus();
  // A job status line: the code, the text (released) and, for protocol 5, the
  // writer's entry.
  void sendStatus(int code, String* tmpText, int level);

  // Medium inspection of the calling thread's writer (src/burn/MediumInspection.cpp).
  // 0 when a disc is in the drive, 1 otherwise; openTray opens an empty closed tray.
  int noDisc(bool openTray);
  void loadMedium();
  void ejectMedium();
  void rootGateScsi();
  void readATIP();
  virtual void readTOC();
  void readMsinfo();
  void readISOHeader();
  // True when the disc may be used for the job; otherwise it has been
  // ejected and the client told why.
  virtual bool isMediumOK();

  // ISO image creation (src/burn/IsoImage.cpp, MkisofsArgs.cpp).
  void run_mkisofs();
  void createISOImage();
  // The preparer text of an image; ServerPro puts the disc's key in front.
  virtual std::string decoratePreparer(const char* text);

  // CD writing and blanking with cdrecord (src/burn/CdWriting.cpp).
  void run_cdrecord();
  void run_cdrecord2();
  virtual void run_cdrecordBlank(const char* mode);
  // What a cdrecord line says of the writing (the capacity, the track's
  // progress, the start of fixation) goes to the client and the slot; false
  // for any other line.
  bool reportCdrecordProgress(const Cdrecord& cd, const char* line, WriterSlot& slot);

  // The burn job sequence (src/burn/BurnJob.cpp): the wait for a usable
  // medium with its waiting text, the copies of the session on the reserved
  // writer, the emptying of the writer's image file and the blank command.
  void waitForMedium();
  void sendInsertMessage();
  void burnSessionOnWriter();
  void clearImageFile();
  void blankCommand(const char* text);
  // DVD writing and verification belong to their own tasks, which override
  // these; until then a job that needs them ends with a clear error.
  virtual void writeDVD(const char* tool);
  virtual void verify();
  // What the DVD write takes: 1 the session's data tree, 2 its first track as an image.
  int sourceKind = 0;
  // The first failure of this connection's copies (under copiesLock), so a
  // burn over several writers does not answer success for a failed copy.
  std::string copiesError;

  // Path of the log of this connection's next tool run (src/burn/ToolLogName.cpp).
  String nextToolLogName();
  std::atomic<int> toolLogCounter{0};
  // The keys this connection's jobs wait under (see WriterQueues).
  int writerKey(int index = 0) const;
  int readerKey() const;

  void decodeArgument(char* text);
  // New[] text, the percent form of a name sent inside a message line.
  static char* encodeName(const char* text);

  // The session queue's side of opening a session (the store asks).
  int slotKey() const override { return connectionNumber; }
  bool waitForSlot(Queue& queue, int wanted, int key) override { return waitForService(queue, wanted, key); }

  // Throws "Not logged in." while nobody has logged in.
  void requireLogin();
  bool isLoggedIn() const { return passwordHash != unknownText; }

  // The shared "unknown" text; client texts point to it until they are set.
  static char unknownText[];

  // Members read and written by the command handlers and the burn jobs.
  bool constructionFailed;
  std::mutex sendLock;
  std::thread::id commandThread;
  int maxWorkers;
  // Read by the workers and the command thread at once.
  std::atomic<int> workerCount;
  std::atomic<bool> workerDone[20];
  std::atomic<bool> cancelAll;
  // The copies of a burnSession job; copiesToDo and copiesMade change only
  // under copiesLock (shared by the workers of a connection).
  time_t burnStartTime = 0;
  int copiesToDo = 0;
  int copiesMade = 0;
  static std::mutex copiesLock;
  int connectionNumber;
  time_t startTime;
  // Set when a session has been opened; the history's session time runs from
  // here to burnStartTime.
  time_t sessionStartTime = 0;
  Socket* socket;
  InputStream* inStream;
  char line[kLineSize];
  int transferredBytes;
  int openCommands;
  int offline;
  int linePending;
  String peerName;
  char* clientSystem;
  char* clientSystemDetail;
  char* userID;
  char* clientUser;
  char* user;
  char* passwordHash;
  int showCdrecord;
  int showMkisofs;
  BurnOptions options;
  Session* session;
  char* tempSessionName;
  FILE* projectFile;
  int endOfSession;

 protected:
  // Capability lines of the greeting; subclasses add theirs after these.
  virtual void sendCapabilities();

  // Burn commands; the burn jobs override them.
  virtual void blank();
  virtual void burnCopy();
  virtual void burnSession();
  virtual void createImage();
  virtual void readImage();
  // The job of one reserved writer for burnSession; it ends by freeing the
  // writer. The burn job sequence overrides it.
  virtual void jobWithWriter();

  // The writer table of the burn jobs: the entry the calling thread owns (-1
  // for none), handing a line to another entry's worker, the "cancelled"
  // status line, the inserted medium's type and its re-examination.
  virtual int ownWriterEntry();
  virtual void handLineToWriter(int entry, const char* text);
  virtual bool takeLineForOwnWriter(char* out, int size);
  virtual void sendCancelledStatus();
  virtual void acceptInsertedMedium();
  virtual void reexamineMedium();

  // Connection history and the copy of unknown lines kept for diagnosis.
  void logConnection();
  void saveLineStr();
  // Closes the open session and removes a temporary one (destruction).
  void closeSessions();

  // The arguments of the command being executed (decoded in place).
  char word[kArgSize];
  char args[kMaxArgs][kArgSize];
  int argCount;

 private:
  void splitLine();
  void logCommand();
  bool recordProjectLine();
  void dispatch();
  void setText(char*& field, const char* text);
  void freeText(char*& field);
  void vreply(const char* prefix, const char* format, va_list ap);
  void sendReply(const char* prefix, const char* text);
  bool waitReadable(int seconds);
  bool handleListenerLine(bool fromCommandThread);

  // Command handlers.
  void cmdUser();
  void cmdSystem();
  void cmdLogin();
  void cmdChangePassword();
  void cmdNewAccount();
  void pamCheck(const char* name, const char* password);
  void mailPassword(const char* name, const char* mail, const char* password);
  bool optionCommand();
  void cmdSetMedium();
  void cmdSetProtocol();
  void cmdBurnSession();
  bool sessionCommand();
  void skipUpload(long long size);
  void needSession();

  // Where a plain password of the current line sits, so it can be wiped.
  char* secretArg;
};
