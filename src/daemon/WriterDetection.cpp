// Writer detection: the IDE drives the kernel lists, the SCSI bus as cdrecord
// sees it, or the explicit `devices` list; each drive's identity and
// capabilities become per-device items, so that the administrator can
// override speeds and numbers and a drive keeps its number once saved.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "config/Config.h"
#include "config/EditorForm.h"
#include "config/MediaTypes.h"
#include "foundation/Exception.h"
#include "foundation/Integer.h"
#include "foundation/Log.h"
#include "foundation/StringTokenizer.h"
#include "foundation/Text.h"
#include "sys/ToolOutput.h"
#include "web/PageEnvironment.h"

namespace {

using MediaTypes::speedIndex;

// Up to 255 bytes of a small kernel file; "" when it cannot be read.
std::string readSmallFile(const std::string& path) {
    // A missing file, an empty one and a failed read all give "", so callers cannot tell them
    // apart.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buffer[256];
    ssize_t n = read(fd, buffer, 255);
    close(fd);
    return n > 0 ? std::string(buffer, (size_t)n) : std::string();
}

using Text::withoutTrailingSlash;

// The drive's identity comes from its firmware: keep it from changing the
// markup of the settings page.
void appendHtml(String* out, const char* text) {
    // Each character is looked at once, so the "&" of an entity written here is not escaped again.
    // With the double quote replaced, the result also fits into a quoted attribute, as
    // deviceSelect needs for the item name.
    for (const char* p = text; *p; ++p) {
        switch (*p) {
        case '<': out->append("&lt;"); break;
        case '>': out->append("&gt;"); break;
        case '&': out->append("&amp;"); break;
        case '"': out->append("&quot;"); break;
        default: out->append(*p);
        }
    }
}

}  // namespace

void Config::detectWriters() {
    Log* log = processLog();
    // Each run starts with no writers and builds the table anew. Only maxDeviceNo is carried over,
    // so that a new drive does not get a number already given.
    detection = false;
    writerCount = 0;
    for (WriterRecord& w : writers) w.deviceFile.set("");
    maxSpeed = 1;
    // Numbers already given stay taken: a device line read again for an
    // item that exists from an earlier reading does not raise maxDeviceNo,
    // so it is raised here from every drive number the configuration holds
    // (drives that have gone included).
    for (int i = 0; i < itemCount; ++i) {
        const char* n = items[i]->name.c_str();
        size_t len = strlen(n);
        if (strncasecmp(n, "device.", 7) == 0 && len > 3 && strcmp(n + len - 3, ".no") == 0 &&
            items[i]->fileValue->instanceOf("Integer")) {
            int no = static_cast<Integer*>(items[i]->fileValue)->value;
            // 99 is the default that addWriter gives a new ".no" item, not a number in use.
            // Counting it would give the next new drive the number 100.
            if (no > maxDeviceNo && no != 99) maxDeviceNo = no;
        }
    }

    std::string devices(getActiveValue("devices")->c_str());
    bool autoMode = devices.find("auto") != std::string::npos;
    std::string hint;
    bool scanFailed = false;

    for (char letter = 'a'; letter <= 'z'; ++letter) {
        std::string ide = std::string(procDir) + "/ide/hd" + letter;
        std::string media = readSmallFile(ide + "/media");
        if (!media.empty() && media.back() == '\n') media.pop_back();
        if (media.empty()) continue;
        std::string driver = readSmallFile(ide + "/driver");
        if (driver.empty()) continue;
        size_t blank = driver.find(' ');
        // Keeps the driver's name alone: "ide-cdrom version x" becomes "ide-cdrom".
        if (blank != std::string::npos && blank > 0) driver.resize(blank);
        std::string dev = std::string("/dev/hd") + letter;
        log->log(5, String::tmp->append("IDE: ")->append(dev)->append(" ")->append(media)->append(" ")->append(driver));
        if (media == "cdrom" && driver.rfind("ide-cd", 0) == 0) {
            if (!hint.empty()) hint += ' ';
            // Collected for each IDE CD drive, even when devices is an explicit list, for the help
            // text at the end: two drives give "hda=ide-scsi hdb=ide-scsi".
            hint += std::string("hd") + letter + "=ide-scsi";
            // For an IDE drive the same path serves as cdrecord's device and as the device file.
            if (autoMode) addWriter(String(dev), String(dev));
        }
    }

    if (autoMode) {
        // A failed scan alone is no error: it only chooses the message when no writer at all was
        // found, IDE drives included.
        scanFailed = cdrecordScanbus() != 0;
    } else {
        StringTokenizer t(devices.c_str());
        try {
            for (;;) {
                // The comma is in none of the delimiter sets, so a SCSI address such as "0,1,0"
                // stays one token. A comma standing alone between two entries arrives as a token
                // of its own and is skipped. The loop has no other end than the tokenizer's
                // exception, which is also what ends an empty list.
                std::string device = t.nextToken(" )(;");
                if (device == ",") device = t.nextToken(" (;");
                std::string file = t.nextToken(" ;)");
                // The written form "device (device file)": the "(" is no
                // part of the file name.
                if (file.size() > 1 && file[0] == '(') file.erase(0, 1);
                addWriter(String(device), String(file));
            }
        } catch (NoSuchElementException* raw) {
            ExceptionPtr e(raw);
        }
    }

    // Sort by number; a disabled drive (number 0) goes last.
    auto sortNumber = [this](int i) {
        std::string name = writers[i].itemBase.str() + ".no";
        int no = getActiveInt(name.c_str());
        return no == 0 ? 999 : no;
    };
    // Exchanges whole records, so each itemBase, and with it the number sortNumber reads, moves
    // along with its drive. Numbers 3, 0, 1 end up as 1, 3, 0.
    for (int i = 0; i + 1 < writerCount; ++i)
        for (int j = i + 1; j < writerCount; ++j)
            if (sortNumber(i) > sortNumber(j)) std::swap(writers[i], writers[j]);

    log->log(2, String::tmp->append("writers = ")->append(writerCount));
    std::string version = readSmallFile(std::string(procDir) + "/version");
    log->log(5, String::tmp->append("/proc/version: ")->append(version));

    std::string spool = withoutTrailingSlash(getActiveValue("spoolDir")->c_str());
    for (int i = 0; i < writerCount; ++i) {
        WriterRecord& w = writers[i];
        if (w.deviceFile.isEmpty()) throw new Exception(String::tmp->append("Cannot find writer ")->append(&w.device));
        // The image files are named only after the sort, so "cdimage0.iso" belongs to the first
        // writer in the final order, whatever order the drives were found in.
        std::string image = withoutTrailingSlash((spool + "/cdimage" + std::to_string(i) + ".iso").c_str());
        w.imageFile.set(image.c_str());
        log->log(2, String::tmp->append("writer = [")
                        ->append(&w.device)
                        ->append("], writerRawDevice = [")
                        ->append(&w.deviceFile)
                        ->append("]"));
    }

    if (writerCount == 0) {
        String* text =
            String::tmp->append(scanFailed ? "Error running \"cdrecord -scanbus\"" : "Cannot autodetect a writer.");
        // The boot parameter advice needs both an IDE CD drive found above and a kernel whose
        // version text holds " 2.4."; in all other cases the general advice is given.
        String* help = !hint.empty() && version.find(" 2.4.") != std::string::npos
                           ? String::tmp->append("Add \"")->append(hint)->append("\" to your kernel boot parameters!")
                           : String::tmp->append("Install a CD- or DVD-writer or try the ")
                                 ->append("<a href=\"/config/general.html\">")
                                 ->append("simulation mode</h3></a>!");
        throw new Exception(text, help);
    }
}

// Adds a writer for each CD drive on the bus and returns cdrecord's exit status, which the caller
// judges. The drives listed are added even when that status is not 0.
int Config::cdrecordScanbus() {
    Log* log = processLog();
    log->log(5, "Config::cdrecordScanbus()");
    // All lines are read first, so the bus is free again before each drive
    // is asked for its identity.
    ToolOutput out = runTool(getToolPath("cdrecord"), {"-scanbus"});
    int n = 0;
    for (const std::string& line : out.lines) {
        // The search for "ATA" starts behind the 9 characters of "devname: ". From such a line on,
        // the rest of the output is ignored.
        if (line.rfind("devname: ", 0) == 0 && line.find("ATA", 9) != std::string::npos) break;
        if (line.find("CD-ROM") == std::string::npos && line.find("WORM") == std::string::npos) continue;
        log->log(5, String::tmp->append("SCSI [")->append(line)->append("]"));
        size_t start = 0;
        while (start < line.size() && (unsigned char)line[start] <= ' ') ++start;
        if (start >= line.size()) continue;
        size_t end = start + 1;
        while (end < line.size() && (isdigit((unsigned char)line[end]) || line[end] == ',')) ++end;
        // The address is the run of digits and commas at the start of the line, leading white
        // space skipped: "  0,1,0  text" gives "0,1,0". Anything without exactly two commas is not
        // a bus, target and lun address and is passed over.
        std::string address = line.substr(start, end - start);
        int commas = 0;
        for (char c : address) commas += c == ',';
        if (commas != 2) continue;
        String addr(address);
        std::unique_ptr<String> file(scsiDeviceFile(addr, n));
        log->log(3, String::tmp->append("SCSI [")->append(address)->append("] [")->append(file.get())->append("]"));
        addWriter(addr, *file);
        // Counts the CD drives listed, not the writers added: a drive that addWriter turns down
        // still uses up its number, so the next one is matched with the right device file.
        ++n;
    }
    return out.result;
}

// Picks the device file by the drive's position on the bus: for n = 1 it tries /dev/scd1, then
// /dev/sr1. When neither exists it returns the first name all the same. The caller owns the
// String.
String* Config::scsiDeviceFile(const String& /*address*/, int n) {
    struct stat st;
    std::string scd = "/dev/scd" + std::to_string(n);
    if (stat(scd.c_str(), &st) == 0) return new String(scd);
    std::string sr = "/dev/sr" + std::to_string(n);
    if (stat(sr.c_str(), &st) == 0) return new String(sr);
    return new String(scd);
}

// Returns 0 when the drive was added and -1 when the table is full or the drive is mounted. A
// failing cdrecord throws instead, which ends the whole detection.
int Config::addWriter(const String& device, const String& deviceFile) {
    Log* log = processLog();
    if (writerCount >= MAX_WRITERS) return -1;
    prepareDevice(deviceFile.c_str());
    // Tested before the first cdrecord call, so a mounted drive is not touched by the inquiry.
    if (isMounted(deviceFile)) return -1;

    std::unique_ptr<String> name(inquiry(device.c_str()));
    std::string full = name->str();
    size_t lastBlank = full.rfind(' ');
    // Drops the last word, which is the revision when the drive reports one, so that new firmware
    // does not give the drive new items and lose its saved settings.
    std::string stem = lastBlank == std::string::npos || lastBlank == 0 ? full : full.substr(0, lastBlank);
    std::string base = "device.";
    for (char c : stem) {
        unsigned char u = (unsigned char)c;
        // Leaves out blanks, control characters, bytes beyond ASCII and "=", so the name can serve
        // as an item name: "VENDOR MODEL 1.0" ends up as "device.VENDORMODEL".
        if (u <= 32 || u >= 128 || c == '=') continue;
        base += c;
    }
    log->log(5, String::tmp->append(base));

    std::string itemBase;
    // Drives of the same model are told apart by a counter: the first gets "-1", the second "-2".
    // Only writers of this run are compared, so a drive found again after a reload meets its
    // existing items instead of getting new ones.
    for (int counter = 1;; ++counter) {
        itemBase = base + "-" + std::to_string(counter);
        bool taken = false;
        for (int i = 0; i < writerCount && !taken; ++i) taken = writers[i].itemBase.equals(itemBase.c_str());
        if (!taken) break;
    }

    std::string noName = itemBase + ".no";
    if (!getItem(noName.c_str())) {
        // The item is created with the default 99 and then given the next number as its file and
        // active value: with maxDeviceNo at 2 the drive becomes number 3. A drive whose item
        // already exists keeps its number, and maxDeviceNo stays as it is.
        addItem(new ConfigItem(noName.c_str(), 99));
        ConfigItem* no = getItem(noName.c_str());
        ++maxDeviceNo;
        no->setFileValueFromText(std::to_string(maxDeviceNo).c_str());
        no->copyFileToActive();
    }
    std::string cdName = itemBase + ".CD";
    if (!getItem(cdName.c_str())) addItem(new ConfigItem(cdName.c_str(), 32));
    if (getActiveInt(cdName.c_str()) > 0) detection = true;

    // A detected speed: a new item takes it as every value; an item set by
    // the configuration file keeps its value and only learns the default.
    auto detected = [this, &itemBase](const char* suffix, int value) {
        std::string n = itemBase + "." + suffix;
        if (ConfigItem* it = getItem(n.c_str())) {
            if (it->getType() == ConfigItem::INTEGER) static_cast<Integer*>(it->defaultValue)->value = value;
        } else {
            addItem(new ConfigItem(n.c_str(), value));
        }
    };
    std::string cdrecord(getToolPath("cdrecord"));
    std::string devArg = "dev=" + device.str();
    // With -v, cdrecord (wodim) also prints the drive's MMC profile list
    // ("Profile: 0x0041 (BD-R sequential recording) "): the only place a tool
    // names the drive's Blu-ray and DVD+R DL media.
    ToolOutput out = runTool(cdrecord.c_str(), {devArg.c_str(), "-v", "-prcap"});
    bool dvdPlusName = full.find("DVD+") != std::string::npos;
    for (const std::string& line : out.lines) {
        // The blank after "CD-R" matters: without it the line for CD-RW would match too. The DVD-R
        // test below relies on the same.
        if (line.find("Does write CD-R ") != std::string::npos) detected("CD-R", 8);
        if (line.find("Does write CD-RW") != std::string::npos) detected("CD-RW", 4);
        // Without DVD support the rest of the loop is skipped, the profile lines for Blu-ray
        // included.
        if (!getActiveBoolean("DVDSupport")) continue;
        if (line.find("Does read DVD") != std::string::npos) detected("DVD", 4);
        if (line.find("Does write DVD-R ") != std::string::npos) {
            detected("DVD-R", 2);
            detected("DVD-RW", 2);
        }
        if (dvdPlusName) {
            // Here the drive's name decides, not the line. The calls are repeated for each line
            // without harm, since from the second on they only set the same default again.
            detected("DVD+R", 2);
            detected("DVD+RW", 2);
        }
        if (line.find("Does write DVD-RAM ") != std::string::npos) detected("DVD-RAM", 2);
        // A dual-layer BD-R has the profile of any BD-R: BD-R_DL stays the
        // administrator's.
        unsigned profile = 0;
        if (sscanf(line.c_str(), "Profile: 0x%4x", &profile) == 1) {
            if (profile == 0x2B) detected("DVD+R_DL", 2);
            if (profile == 0x41 || profile == 0x42) detected("BD-R", 2);
            if (profile == 0x43) detected("BD-RE", 2);
        }
    }
    // Thrown before the record is filled in, so writerCount does not include the drive; items
    // created above stay in the configuration.
    if (out.result != 0)
        throw new Exception(String::tmp->append("\"cdrecord dev=")->append(&device)->append(" -prcap\" failed"),
                            String::tmp->append("/config/error/cdrecord_prcap.html"));

    // The record is filled in while it still lies beyond writerCount and counts only from the
    // increment below. Since deviceInt finds its items through writers[i].itemBase, that field
    // must be set before number and speeds are read.
    int i = writerCount;
    WriterRecord& w = writers[i];
    w.device.assign(&device);
    w.itemBase.set(itemBase.c_str());
    w.name.assign(name.get());
    w.deviceFile.assign(&deviceFile);
    w.number = deviceInt(i, "no");
    for (int k = 0; k < MediaTypes::kCount; ++k) w.speeds[k] = deviceInt(i, MediaTypes::kSpeedTypes[k]);

    static const std::pair<const char*, const char*> MEDIA[] = {
        {"CD-R", "CD-R"},   {"CD-RW", "CD-RW"},   {"DVD-R", "DVD-R"},     {"DVD-RW", "DVD-RW"},
        {"DVD+R", "DVD+R"}, {"DVD+RW", "DVD+RW"}, {"DVD-RAM", "DVD-RAM"}, {"DVD+R_DL", "DVD+R DL"},
        {"BD-R", "BD-R"},   {"BD-RE", "BD-RE"},   {"BD-R_DL", "BD-R DL"}};
    std::string media;
    // A disabled drive (number 0) lists no media and shows "-", like a drive without a usable
    // speed.
    if (w.number > 0)
        for (const auto& [type, label] : MEDIA)
            if (w.speeds[speedIndex(type)] > 0) media += std::string(label) + ", ";
    if (media.size() >= 2) media.resize(media.size() - 2);
    w.media.set(media.empty() ? "-" : media.c_str());

    ++writerCount;
    int cdr = getActiveInt((itemBase + ".CD-R").c_str());
    if (cdr > maxSpeed) maxSpeed = cdr;
    return 0;
}

// Joins the vendor, model and revision that cdrecord prints, in the order of its lines and with
// one blank between them. The first word of each tested line is spelled as cdrecord writes it. The
// caller owns the String.
String* Config::inquiry(const char* device) {
    std::string devArg = std::string("dev=") + device;
    ToolOutput out = runTool(getToolPath("cdrecord"), {devArg.c_str(), "-inq"});
    std::string result;
    for (const std::string& line : out.lines) {
        if (line.rfind("Vendor_info", 0) != 0 && line.rfind("Identifikation", 0) != 0 && line.rfind("Revision", 0) != 0)
            continue;
        size_t quote = line.find('\'');
        // A line without a quote, or with nothing behind it, adds no field.
        if (quote == std::string::npos || quote + 1 >= line.size()) continue;
        std::string field = line.substr(quote + 1);
        size_t close = field.find('\'');
        if (close != std::string::npos) {
            // Cuts the field at the closing quote and strips its padding: "'MODEL   '" gives
            // "MODEL". Without a closing quote the rest of the line is taken as it is.
            field.resize(close);
            while (!field.empty() && (unsigned char)field.back() <= 32) field.pop_back();
        }
        if (field.empty()) continue;
        if (!result.empty()) result += ' ';
        result += field;
    }
    if (out.result != 0)
        throw new Exception(String::tmp->append("Error running cdrecord dev=")->append(device)->append(" -inq"));
    return new String(result);
}

// Throws when the mount table cannot be read, so the caller never takes an unknown state for "not
// mounted".
bool Config::isMounted(const String& deviceFile) {
    std::string path = std::string(procDir) + "/mounts";
    FILE* raw = fopen(path.c_str(), "re");
    if (!raw) throw new Exception(String::tmp->append("Cannot open ")->append(path));
    std::unique_ptr<FILE, int (*)(FILE*)> f(raw, fclose);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f.get())) > 0) text.append(buffer, n);
    // The blank after the name ends it: without it /dev/sr1 would be found in a line for
    // /dev/sr10. The table is read whole first, so a name split between two reads is no problem.
    return text.find(deviceFile.str() + " ") != std::string::npos;
}

// Returns the active value of one of the drive's items, or 0 when the drive is disabled. An item
// that does not exist is created with 0.
int Config::deviceInt(int i, const char* suffix) {
    std::string base = writers[i].itemBase.str();
    auto valueOrCreate = [this](const std::string& name, int& value) {
        ConfigItem* it = getItem(name.c_str());
        if (it && it->activeValue->instanceOf("Integer")) {
            value = static_cast<Integer*>(it->activeValue)->value;
            return true;
        }
        if (!it) addItem(new ConfigItem(name.c_str(), 0));
        value = 0;
        return false;
    };
    int no = 0;
    if (!valueOrCreate(base + ".no", no)) return 0;
    int v = 0;
    // Done even for a disabled drive, so that its speed item exists for the settings page;
    // deviceSelect throws for a missing one.
    if (!valueOrCreate(base + "." + suffix, v)) return 0;
    return no > 0 ? v : 0;
}

String* Config::getSupportedMedia() {
    static const char* const DVD_TYPES[] = {"DVD-R",    "DVD-RW", "DVD+R", "DVD+RW", "DVD-RAM",
                                            "DVD+R_DL", "BD-R",   "BD-RE", "BD-R_DL"};
    std::string list;
    for (int i = 0; i < writerCount; ++i)
        for (const char* type : DVD_TYPES) {
            std::string entry = std::string(type) + ", ";
            // The entry is searched for with its comma and blank, so "DVD-R, " is not mistaken for
            // a part of "DVD-RW, ". Each type is listed once, however many drives write it.
            if (writers[i].speeds[speedIndex(type)] != 0 && list.find(entry) == std::string::npos) list += entry;
        }
    if (list.size() > 2) list.resize(list.size() - 2);
    processLog()->log(5, String::tmp->append("getSupportedMedia(): <")->append(list)->append(">"));
    return new String(list);
}

String* Config::writerSettingsTable() {
    static const char* const COLUMNS[] = {"CD",       "CD-R",   "CD-RW",   "DVD",  "DVD-R",   "DVD-RW", "DVD+R",
                                          "DVD+R_DL", "DVD+RW", "DVD-RAM", "BD-R", "BD-R_DL", "BD-RE"};
    const char* cellStart = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
    // Held by a unique_ptr until the end because deviceSelect can throw; the caller then owns the
    // released String.
    auto out = std::make_unique<String>("");
    for (int i = 0; i < writerCount; ++i) {
        const WriterRecord& w = writers[i];
        out->append("<tr>");
        out->append(cellStart)->appendTmp(deviceSelect(w, "no"))->append("</td>");
        out->append(cellStart);
        appendHtml(out.get(), w.name.c_str());
        out->append("</td>");
        out->append(cellStart);
        appendHtml(out.get(), w.device.c_str());
        out->append("</td>");
        // Each type in COLUMNS needs its item to exist for each writer, or deviceSelect throws and
        // the whole table is lost.
        for (const char* type : COLUMNS) out->append(cellStart)->appendTmp(deviceSelect(w, type))->append("</td>");
        out->append("</tr>");
    }
    return out.release();
}

String* Config::deviceSelect(const WriterRecord& record, const char* suffix) {
    std::string name = record.itemBase.str() + "." + suffix;
    ConfigItem* it = getItem(name.c_str());
    if (!it) throw new Exception(String::tmp->append(name)->append(" does not exist"));
    if (!it->editorValue->instanceOf("Integer")) throw new Exception("Integer expected");
    // The page answering a form post shows what it posted.
    const EditorForm* form = EditorForm::current();
    int sel = form ? form->integerValue(it) : static_cast<Integer*>(it->editorValue)->value;

    // The option set follows the suffix alone, so a drive whose name holds
    // ".no" or ".DVD" is offered the same values as any other.
    std::string s(suffix);
    bool isNo = s == "no";
    bool isRam = s == "DVD-RAM";
    bool isDvdRead = s == "DVD";
    // "DVD-RAM" starts with "DVD-" as well and has to be excluded by name. Plain "DVD", the
    // reading speed, has no sign behind it and does not match.
    bool isDvdWrite = !isRam && (s.rfind("DVD-", 0) == 0 || s.rfind("DVD+", 0) == 0 || s.rfind("BD-", 0) == 0);
    // Decides which values appear, by suffix: numbers 1 to 19; DVD-RAM 1 to 8; DVD reading 1, 2, 4
    // and so on to 12, then 16, 20, 24, 28, 32; DVD and BD writing 1, 2, 4 to 12, then 16; CD
    // speeds 1, 2, 4 to 12, then 16, 20 and so on to 64.
    auto offered = [&](int i) {
        if (isNo) return i <= 19;
        if (isRam) return i <= 8;
        if (isDvdRead) return i <= 2 || (i <= 12 && i % 2 == 0) || (i <= 32 && i % 4 == 0);
        if (isDvdWrite) return i <= 2 || (i <= 12 && i % 2 == 0) || i == 16;
        return i <= 2 || (i <= 12 && i % 2 == 0) || (i <= 64 && i % 4 == 0);
    };
    const char* label = isNo ? "" : "x";

    auto out = std::make_unique<String>("<select name=\"");
    appendHtml(out.get(), name.c_str());
    out->append("\" size=\"1\"><option value=\"0\">-</option>");
    // Starts at 1 because 0, shown as "-", is written above for all suffixes. 64 is the highest
    // value offered accepts, so a higher speed needs both limits raised.
    for (int i = 1; i <= 64; ++i) {
        if (!offered(i)) continue;
        out->append("<option")
            ->append(i == sel ? " selected" : "")
            ->append(" value=\"")
            ->append(i)
            ->append("\">")
            ->append(i)
            ->append(label)
            ->append("</option>");
    }
    out->append("</select>\n");
    return out.release();
}

// The writer table of the configuration pages ("<!-- writers -->").
namespace {

const bool writerTableRegistered = [] {
    // Runs while static objects are initialised, before main creates the configuration. The
    // function therefore looks at theConfig each time it is called, not here, and returns an empty
    // text as long as there is none.
    PageInserts::set("config <!-- writers -->", [] {
        if (theConfig == nullptr) return std::string();
        try {
            std::unique_ptr<String> rows(theConfig->writerSettingsTable());
            return rows->str();
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            // A failure in the table is logged and leaves its place on the page empty instead of
            // passing the exception on to the code that builds the page.
            processLog()->log(1, String::tmp->append("writerSettingsTable(): ")->append(e->getMessage()));
            return std::string();
        }
    });
    return true;
}();

}  // namespace
