// The connection's line in the connects history and the copy of an unknown
// command line kept for diagnosis.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "config/Config.h"
#include "foundation/FilePath.h"
#include "foundation/Log.h"
#include "protocol/Server.h"

namespace {

std::mutex connectsLock;
std::atomic<int> lineStrCounter{0};

std::string timestampText(time_t t) {
  struct tm tmv;
  localtime_r(&t, &tmv);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d %H:%M:%S", &tmv);
  return buf;
}

std::string durationText(time_t d) {
  struct tm tmv;
  gmtime_r(&d, &tmv);
  char buf[32];
  snprintf(buf, sizeof buf, "%02d:%02d:%02d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  return buf;
}

void makeParents(const std::string& path) {
  for (size_t i = 1; i < path.size(); i++)
    if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0700);
}

}  // namespace

void Server::logConnection() {
  std::string dir = theConfig->getActiveValue("logDir")->str();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::lock_guard<std::mutex> guard(connectsLock);
  std::string path = dir + "/connects";
  std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "ae"), fclose);
  if (!f) return;
  time_t now = time(nullptr);
  fprintf(f.get(), "%s %-20s ", timestampText(startTime).c_str(), user);
  fprintf(f.get(), "%s %10u\n", durationText(now - startTime).c_str(), static_cast<unsigned>(transferredBytes));
}

void Server::saveLineStr() {
  std::string dir = theConfig->getActiveValue("logDir")->str();
  char path[2048];
  snprintf(path, sizeof path, "%s/lineStr/pid%04d.%03d", dir.c_str(), static_cast<int>(getpid()),
           lineStrCounter.fetch_add(1));
  makeParents(path);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    processLog()->log(3, "saveLineStr(): cannot save lineStr");
    return;
  }
  ssize_t n = write(fd, line, sizeof line);
  if (n != static_cast<ssize_t>(sizeof line)) processLog()->log(3, "saveLineStr(): n != sizeof lineStr");
  close(fd);
}
