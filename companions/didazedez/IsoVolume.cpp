/*
 * Loads the ISO 9660 tree of one session through libisofs, which fetches its blocks by calling
 * srcRead() on the DiscSource. The constructor does the whole import or throws OpenError, so the
 * accessors can rely on a loaded image. The disc is borrowed and has to outlive the volume.
 */
#include "IsoVolume.h"

#include <libisofs/libisofs.h>

#include <cstdlib>
#include <cstring>

namespace didazedez {

namespace {

// The libisofs data source over a DiscSource; libisofs owns one reference.
int srcOpen(IsoDataSource*) { return 1; }
int srcClose(IsoDataSource*) { return 1; }
int srcRead(IsoDataSource* src, uint32_t lba, uint8_t* buffer) {
    auto* disc = static_cast<DiscSource*>(src->data);
    // Checked before each block, so a long import stops soon after a cancel.
    if (cancelRequested()) return ISO_DATA_SOURCE_FATAL;
    return disc->readBlock(lba, buffer) ? 1 : ISO_DATA_SOURCE_FAILURE;
}
// Frees nothing, as data points to the caller's DiscSource.
void srcFree(IsoDataSource*) {}

struct OptsFree {
    void operator()(IsoReadOpts* o) const { iso_read_opts_free(o); }
};
// Drops one reference instead of freeing, so libisofs may keep its own.
struct SourceUnref {
    void operator()(IsoDataSource* s) const { iso_data_source_unref(s); }
};

}  // namespace

void startIsoLibrary() {
    static bool started = false;
    if (started) return;
    if (iso_init() < 0) throw OpenError{"cannot start libisofs"};
    char queue[] = "NEVER", print[] = "FAILURE", prefix[] = "libisofs";
    iso_set_msgs_severities(queue, print, prefix);
    // Set last, so a failed start is tried again.
    started = true;
}

IsoVolume::IsoVolume(DiscSource& disc, uint32_t startBlock) : disc_(disc) {
    startIsoLibrary();
    // libisofs releases the source with free() once the last reference goes.
    std::unique_ptr<IsoDataSource, SourceUnref> src(static_cast<IsoDataSource*>(calloc(1, sizeof(IsoDataSource))));
    if (!src) throw OpenError{"out of memory"};
    src->version = 0;
    src->refcount = 1;
    src->open = srcOpen;
    src->close = srcClose;
    src->read_block = srcRead;
    src->free_data = srcFree;
    src->data = &disc;
    IsoReadOpts* raw = nullptr;
    if (iso_read_opts_new(&raw, 0) < 0) throw OpenError{"cannot set up libisofs"};
    std::unique_ptr<IsoReadOpts, OptsFree> opts(raw);
    // For a session at block 12000 the volume descriptors are looked for from 12016.
    iso_read_opts_set_start_block(opts.get(), startBlock);
    iso_read_opts_auto_input_charset(opts.get(), 1);
    if (iso_image_new("disc", &image_) < 0) throw OpenError{"cannot set up libisofs"};
    int r = iso_image_import(image_, src.get(), opts.get(), nullptr);
    if (r < 0) {
        // The destructor does not run when a constructor throws.
        iso_image_unref(image_);
        image_ = nullptr;
        // cancelRequested() remembers a marker seen during the read; main() turns this exact text
        // into exit status 4.
        if (cancelRequested()) throw OpenError{"cancelled"};
        throw OpenError{"no ISO 9660 file system at block " + std::to_string(startBlock) + " of " + disc.name()};
    }
}

IsoVolume::~IsoVolume() {
    if (image_) iso_image_unref(image_);
}

std::string IsoVolume::preparer() const {
    const char* p = iso_image_get_data_preparer_id(image_);
    return p ? p : "";
}

std::string IsoVolume::volumeId() const {
    const char* p = iso_image_get_volume_id(image_);
    return p ? p : "";
}

// Owned by the image and valid only as long as it.
Iso_Dir* IsoVolume::root() const { return iso_image_get_root(image_); }

}  // namespace didazedez
