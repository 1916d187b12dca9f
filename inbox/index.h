// The spool's name index: the names of the program's in both folders (new and DIR/read/) by their
// random part, so that an ID's candidates are found with a few reads instead of a listing. A
// cache beside the spool: trusted only when provably current, and each name it gives looked for.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spool.h"

namespace inbox {

// In the spool, a folder of its own (the spool's group and mode, as DIR/read/): a file renamed
// into the spool's own folder would change the very modification time the index is checked by.
constexpr const char* kIndexFolder = ".ulvo_inbox.index";
constexpr const char* kIndexName = "names";  // in it; mode 0660, the spool's group
constexpr mode_t kIndexMode = 0660;

// The index file's layout (little-endian): a header, then fixed-width records grouped by the
// first byte of their ID (two hex digits; a bucket's records in no order within it).
namespace indexfile {

constexpr char kMagic[8] = {'u', 'l', 'v', 'o', 'i', 'd', 'x', '1'};
constexpr size_t kBuckets = 256;
constexpr size_t kRecordSize = 16;  // id u32, role u8, read u8, 2 zero bytes, time i64
constexpr size_t kHeaderSize = 8 + 16 + 2 * 32 + 8 + 8 + (kBuckets + 1) * 4 + kBuckets * 4;
constexpr uint64_t kMostRecords = uint64_t(1) << 24;  // larger: not ours, ignored
constexpr uint64_t kHasReadFolder = 1;                // flags: DIR/read/ was there

// A folder as the index saw it before it was listed.
struct Folder {
    uint64_t dev = 0, ino = 0;
    int64_t sec = 0, nsec = 0;  // st_mtim
};

struct Header {
    int64_t madeSec = 0, madeNsec = 0;  // the file system's time as the listing began
    Folder spool, read;
    uint64_t flags = 0;
    uint64_t count = 0;                  // records
    uint32_t starts[kBuckets + 1] = {};  // each bucket's first record; [kBuckets] = count
    uint32_t sums[kBuckets] = {};        // each bucket's records' checksum (FNV-1a)
};

struct Record {
    uint32_t id = 0;
    uint8_t role = 0;
    bool read = false;
    int64_t when = 0;
};

std::string encodeHeader(const Header& h);
// The header of an index file of fileSize bytes: nothing when the bytes are no header of ours or
// do not fit the size (a malformed, truncated or oversized file).
std::optional<Header> parseHeader(std::string_view bytes, uint64_t fileSize);
void encodeRecord(const Record& r, char* to);
// A record of bucket b: nothing when it is no record (an unknown role or flag, another bucket).
std::optional<Record> parseRecord(std::string_view bytes, size_t bucket);
// FNV-1a, carried on from sum over more bytes.
uint32_t checksum(std::string_view bytes, uint32_t sum = 2166136261u);

}  // namespace indexfile

// The entries of the program's names whose random part begins with prefix (1 to 8 lower-case
// hex digits), each found where the index says (its kind from an lstat); nothing when the index
// is missing, malformed, not provably current (either folder changed since it was made, or within
// kIndexSlack of its making), or a name it gives is not there: then the folders must be listed.
// Their times are kept in names (Listing::setWhen).
std::optional<std::vector<Entry>> indexed(const Spool& spool, std::string_view prefix,
                                          Listing* names);

// The time within which a folder's change may leave its modification time as it was (the file
// system's timestamp granularity, with a margin): an index made so soon after is not trusted.
constexpr int64_t kIndexSlack = 2;  // seconds

// Makes the index again from a listing of the folders: begun before the listing (it takes the
// time and the folders' state first), given each of the program's names as the listing finds
// them, then finished: written to a temporary file and renamed into place. Where anything fails
// (no folder can be made, the spool is not writable, no unnamed file here) nothing is written and
// nothing is said. Holds little however many names: they are spilled unsorted to an unnamed file
// and grouped from it.
class IndexWriter {
  public:
    explicit IndexWriter(const Spool& spool);
    ~IndexWriter();
    IndexWriter(const IndexWriter&) = delete;
    IndexWriter& operator=(const IndexWriter&) = delete;

    bool writing() const { return ok_; }  // false: it cannot be made here (nothing to add)
    void add(const spoolformat::Name& n, bool read);
    void finish();

  private:
    bool spill();
    bool write();

    int folder_ = -1;   // the index's folder
    int scratch_ = -1;  // the unsorted records
    bool ok_ = false;
    indexfile::Header header_;
    uint32_t counts_[indexfile::kBuckets] = {};
    std::string held_;  // records not yet spilled
    gid_t group_ = 0;
};

}  // namespace inbox
