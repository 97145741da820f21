#pragma once

// The medium types a writer has a speed for, in the order of
// WriterRecord::speeds. The per-device items carry these suffixes; "CD" and
// "DVD" are reading speeds, the others writing speeds.
namespace MediaTypes {

constexpr int kCount = 13;
constexpr int kCD = 0;
constexpr int kDVD = 3;

inline constexpr const char* kSpeedTypes[kCount] = {"CD",     "CD-R",    "CD-RW",    "DVD",  "DVD-R", "DVD-RW", "DVD+R",
                                                    "DVD+RW", "DVD-RAM", "DVD+R_DL", "BD-R", "BD-RE", "BD-R_DL"};

// Index of a suffix in kSpeedTypes; -1 for an unknown one.
int speedIndex(const char* type);

// True for the media growisofs writes (DVD and Blu-ray types, as medium
// inspection and the client's setMedium name them).
bool writtenByGrowisofs(const char* type);

// Blocks of 2048 bytes that a blank medium of the type holds, for when the
// drive does not tell; 0 for a type without a known size.
int tableBlocks(const char* type);

}  // namespace MediaTypes
