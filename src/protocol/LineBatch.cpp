/*
 * Gathers status lines and raw bytes in one buffer and sends them with a single socket write in
 * flush(). The first status line after a flush calls begin(), which fixes the prefix, the writer
 * tag and whether lines are dropped; later lines of the batch reuse them.
 */
#include "protocol/LineBatch.h"

#include <charconv>
#include <cstring>
#include <mutex>

#include "daemon/Socket.h"
#include "foundation/Log.h"
#include "protocol/Server.h"

LineBatch::LineBatch(Server& s) : server(s) {}

void LineBatch::begin() {
  started = true;
  drop = !server.messagePrefix(linePrefix);
  statusWriter.clear();
  int entry = server.ownWriterEntry();
  if (server.options.protocol == 5 && entry >= 0) {
    statusWriter = " W";
    statusWriter += std::to_string(entry);
  }
}

void LineBatch::appendLine(int code, const char* text, size_t length) {
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, code).ptr;
  // With code 120, writer entry 2 and protocol 5, the prefix is followed by "120 W2 " and the
  // text.
  buffer += linePrefix;
  buffer.append(digits, static_cast<size_t>(end - digits));
  buffer += statusWriter;
  buffer += ' ';
  buffer.append(text, length);
}

void LineBatch::status(int code, const char* text, size_t length, int level) {
  if (!started) begin();
  if (drop) return;
  const void* nl = memchr(text, '\n', length);
  // Only the text before the first line break is kept, so one call stays one line.
  if (nl != nullptr) length = static_cast<size_t>(static_cast<const char*>(nl) - text);
  size_t from = buffer.size();
  appendLine(code, text, length);
  if (level <= 9)
    processLog()->log(level, String::tmp->append("-> ")->append(buffer.substr(from).c_str()));
  buffer += '\n';
}

void LineBatch::numberedStatus(int code, const char* text, long long number) {
  if (!started) begin();
  if (drop) return;
  appendLine(code, text, strlen(text));
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  // The number follows the text directly, so text must bring its own space.
  buffer.append(digits, static_cast<size_t>(end - digits));
  buffer += '\n';
}

void LineBatch::raw(const void* bytes, size_t count) { buffer.append(static_cast<const char*>(bytes), count); }

bool LineBatch::flush() {
  started = false;
  if (buffer.empty()) return true;
  int written;
  {
    std::lock_guard<std::mutex> guard(server.sendLock);
    written = server.socket->write(buffer.data(), static_cast<int>(buffer.size()));
  }
  bool whole = written == static_cast<int>(buffer.size());
  // Cleared after a short write too: the unsent rest is not kept for another flush.
  buffer.clear();
  return whole;
}
