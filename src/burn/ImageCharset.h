#pragma once
// Whether the installed image tool takes file names in UTF-8. Some tools
// (Debian's genisoimage among them) accept "-input-charset utf-8" although
// their version line does not say so; the daemon then keeps decoded names in
// UTF-8 and tells mkisofs so, and names in any script reach the disc intact.

namespace ImageCharset {

// Runs the tool once on a tiny tree whose only file has a name outside
// Latin-1, with "-input-charset utf-8". True when the tool accepts it.
// Never throws: a tool that cannot be run counts as not accepting UTF-8.
bool acceptsUtf8(const char* toolPath);

}  // namespace ImageCharset
