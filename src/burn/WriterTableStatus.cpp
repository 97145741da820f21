// The status lines of the writers that a waiting client is shown.
#include <cstdio>
#include <ctime>

#include "burn/BurnJob.h"
#include "burn/WriterSlot.h"
#include "config/Config.h"

void BurnJob::sendWriterStatus() {
    Config* c = theConfig;
    int count = c->writerCount;
    if (count > WriterTable::kSize) count = WriterTable::kSize;
    for (int i = 0; i < count; i++) {
        WriterSlot& slot = WriterTable::entry(i);
        int state = slot.state.load();
        String* text = String::tmp->append(i + 1)->append(" ")->append(c->writers[i].name)->append(" ");
        if (state == WriterSlot::kFree) {
            text->append("free");
        } else if (state == WriterSlot::kReserved) {
            text->append("reserved");
            if (c->getActiveBoolean("showUsers")) text->append(" by ")->append(slot.getOwnerText());
            long left = static_cast<long>(slot.reservedUntil.load() - time(nullptr));
            if (left < 0) left = 0;
            char clock[32];
            snprintf(clock, sizeof clock, "%02ld:%02ld:%02ld", left / 3600, left / 60 % 60, left % 60);
            text->append(" ")->append(clock);
        } else {
            if (state >= 2 && state <= 7) text->append(WriterTable::stateName(state))->append(" ");
            text->append(slot.percentDone.load())->append("%");
        }
        sendStatus(199, text, 10);
    }
}
