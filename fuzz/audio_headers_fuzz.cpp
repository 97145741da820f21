// Headers of uploaded audio tracks: WAV, MP3 and Ogg, read for the playing
// time and for the choice of converter.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "foundation/Exception.h"
#include "store/AudioToWAV.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = (fuzzsupport::quietLog(), true);
    (void)once;
    static const std::string path = fuzzsupport::scratchDir() + "/track";
    fuzzsupport::writeFile(path, data, size);
    try {
        (void)AudioToWAV::readWAVHeader(path.c_str());
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
    }
    try {
        (void)AudioToWAV::readMP3Info(path.c_str());
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
    }
    try {
        (void)AudioToWAV::readOggInfo(path.c_str());
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
    }
    for (const char* name : {"a.wav", "a.mp3", "a.ogg"}) {
        try {
            (void)AudioToWAV::audioSuffix(name, path.c_str());
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
        }
    }
    return 0;
}
