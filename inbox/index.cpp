// The spool's name index, read and made. Reads a few pieces of it through descriptors opened
// without following links (never the whole file); writes only under the index's own folder, a
// temporary renamed into place. Any doubt about it is an answer of "not known": never an error.
#include "index.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace inbox {

namespace indexfile {

namespace {

// Low byte first whatever the machine's own order, so the index's bytes come out the same on every
// host: 0x0102 put in four bytes is 02 01 00 00.
void put(std::string& to, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        to += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The inverse of put(): it starts at the highest byte and shifts the others in below it. Nothing
// checks the range here, so callers first make sure that at + bytes lies within from.
uint64_t get(std::string_view from, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(from[at + static_cast<size_t>(i)]);
    return v;
}

}  // namespace

// The order of the fields is the format: parseHeader() takes them back by position alone, so a
// change here needs the same change there.
std::string encodeHeader(const Header& h) {
    std::string s(kMagic, sizeof kMagic);
    for (int64_t v : {h.madeSec, h.madeNsec})
        put(s, static_cast<uint64_t>(v), 8);
    for (const Folder* f : {&h.spool, &h.read}) {
        put(s, f->dev, 8);
        put(s, f->ino, 8);
        put(s, static_cast<uint64_t>(f->sec), 8);
        put(s, static_cast<uint64_t>(f->nsec), 8);
    }
    put(s, h.flags, 8);
    put(s, h.count, 8);
    for (uint32_t v : h.starts)
        put(s, v, 4);
    for (uint32_t v : h.sums)
        put(s, v, 4);
    return s;
}

// fileSize is the size of the whole file, not of b. It must match the count exactly, so an index
// cut short or grown is refused before a record is read.
std::optional<Header> parseHeader(std::string_view b, uint64_t fileSize) {
    if (b.size() < kHeaderSize || b.compare(0, sizeof kMagic, kMagic, sizeof kMagic) != 0)
        return std::nullopt;
    Header h;
    size_t at = sizeof kMagic;
    auto next = [&](int bytes) {
        const uint64_t v = get(b, at, bytes);
        at += static_cast<size_t>(bytes);
        return v;
    };
    h.madeSec = static_cast<int64_t>(next(8));
    h.madeNsec = static_cast<int64_t>(next(8));
    for (Folder* f : {&h.spool, &h.read}) {
        f->dev = next(8);
        f->ino = next(8);
        f->sec = static_cast<int64_t>(next(8));
        f->nsec = static_cast<int64_t>(next(8));
    }
    h.flags = next(8);
    h.count = next(8);
    for (uint32_t& v : h.starts)
        v = static_cast<uint32_t>(next(4));
    for (uint32_t& v : h.sums)
        v = static_cast<uint32_t>(next(4));
    // The count is bounded before it is multiplied. With starts running from 0 to count and never
    // falling, each bucket's range lies within the records, and indexed() relies on that when it
    // turns starts into file offsets.
    if ((h.flags & ~kHasReadFolder) != 0 || h.count > kMostRecords ||
        fileSize != kHeaderSize + h.count * kRecordSize || h.starts[0] != 0 ||
        h.starts[kBuckets] != h.count)
        return std::nullopt;
    for (size_t i = 0; i < kBuckets; ++i)
        if (h.starts[i] > h.starts[i + 1]) return std::nullopt;
    return h;
}

// Fills a caller's buffer of kRecordSize bytes. With the ID's low byte first, its top byte lands
// at offset 3, where write() looks for the bucket.
void encodeRecord(const Record& r, char* to) {
    auto at = [to](size_t where, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            to[where + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    at(0, r.id, 4);
    at(4, r.role, 1);
    at(5, r.read ? 1 : 0, 1);
    at(6, 0, 2);
    at(8, static_cast<uint64_t>(r.when), 8);
}

// A record must belong to the bucket it was read from: ID 9f3a2c1b passes only in bucket 0x9f. The
// checked role can index the role words.
std::optional<Record> parseRecord(std::string_view b, size_t bucket) {
    if (b.size() < kRecordSize) return std::nullopt;
    Record r;
    r.id = static_cast<uint32_t>(get(b, 0, 4));
    const uint64_t role = get(b, 4, 1), read = get(b, 5, 1), zero = get(b, 6, 2);
    r.when = static_cast<int64_t>(get(b, 8, 8));
    if (role >= static_cast<uint64_t>(spoolformat::kRoleCount) || read > 1 || zero != 0 ||
        r.id >> 24 != bucket)
        return std::nullopt;
    r.role = static_cast<uint8_t>(role);
    r.read = read == 1;
    return r;
}

// Passing the sum so far continues it: summing two pieces in turn gives the sum of both joined. So
// the writer's batches and the reader's larger pieces agree on a bucket, provided the bytes come
// in the same order.
uint32_t checksum(std::string_view bytes, uint32_t sum) {
    for (char c : bytes)
        sum = (sum ^ static_cast<uint8_t>(c)) * 16777619u;
    return sum;
}

}  // namespace indexfile

namespace {

using namespace indexfile;

// Must be a whole multiple of the record size: write() walks each piece from its start record by
// record, and a record split between two pieces would be misread.
constexpr size_t kPiece = 16 * 1024;   // the index is read and spilled this much at a time
constexpr size_t kHeldPerBucket = 32;  // records gathered for a bucket before they are written

// A read may return less than was asked, so it goes on until n bytes are in. The end of the file
// before that is a failure, as an error is.
bool readAll(int fd, char* to, size_t n, off_t at) {
    while (n > 0) {
        const ssize_t got = pread(fd, to, n, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        to += got;
        n -= static_cast<size_t>(got);
        at += got;
    }
    return true;
}

// The position is given with each write, so pieces may go out in any order: write() fills the
// buckets as they come and puts the header in front of them last.
bool writeAll(int fd, const char* from, size_t n, off_t at) {
    while (n > 0) {
        const ssize_t put = pwrite(fd, from, n, at);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        from += put;
        n -= static_cast<size_t>(put);
        at += put;
    }
    return true;
}

// A folder's modification time moves when a name is added, removed or renamed in it, so with
// device and inode it tells whether the list of names is still the one indexed.
Folder folderOf(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
            static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

bool same(const Folder& a, const Folder& b) {
    return a.dev == b.dev && a.ino == b.ino && a.sec == b.sec && a.nsec == b.nsec;
}

// Changed longer than the slack before the index was made: a change since would have moved it.
bool settled(const Folder& f, const Header& h) {
    // File times can be too coarse to tell two changes close together apart, so a folder changed
    // just before the index was made proves nothing. Exactly at the slack still counts as
    // unsettled.
    const int64_t sec = f.sec + kIndexSlack;
    return sec < h.madeSec || (sec == h.madeSec && f.nsec < h.madeNsec);
}

// The state of DIR/read/ in the spool's folder top: 1 a folder (st), 0 none, -1 anything else.
int readFolderState(int top, struct stat* st) {
    if (fstatat(top, kReadFolder, st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
    return S_ISDIR(st->st_mode) ? 1 : -1;
}

}  // namespace

// Nothing means the index cannot answer; an empty vector means it can, and no name has the prefix.
// The prefix must be hex digits: std::stoul throws when it finds none.
std::optional<std::vector<Entry>> indexed(const Spool& spool, std::string_view prefix,
                                          Listing* names) {
    if (prefix.empty() || prefix.size() > spoolformat::kIdLength) return std::nullopt;
    const uint32_t want = static_cast<uint32_t>(std::stoul(std::string(prefix), nullptr, 16));
    const unsigned digits = static_cast<unsigned>(prefix.size());
    std::optional<std::vector<Entry>> found;
    const int top = ::open(spool.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int folder =
        top < 0 ? -1 : openat(top, kIndexFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // O_NONBLOCK keeps the open from waiting on a FIFO under the index's name; the S_ISREG test
    // below then turns it away.
    const int fd = folder < 0
                       ? -1
                       : openat(folder, kIndexName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int read = -1;
    // A lambda, so that every early return still reaches the closing of the descriptors. found is
    // set only at its end, so a check that fails midway leaves no partial answer.
    [&] {
        struct stat st {
        }, now{}, readNow{};
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<size_t>(st.st_size) < kHeaderSize)
            return;
        std::string bytes(kHeaderSize, '\0');
        if (!readAll(fd, bytes.data(), bytes.size(), 0)) return;
        const std::optional<Header> h = parseHeader(bytes, static_cast<uint64_t>(st.st_size));
        if (!h || fstat(top, &now) != 0 || !same(folderOf(now), h->spool) || !settled(h->spool, *h))
            return;
        const int state = readFolderState(top, &readNow);
        // A read folder that has appeared or gone since the index was made differs from the flag,
        // and the index is refused.
        if (state < 0 || state != static_cast<int>(h->flags & kHasReadFolder) ||
            (state == 1 && (!same(folderOf(readNow), h->read) || !settled(h->read, *h))))
            return;
        // The buckets that hold the prefix's names: one for two digits or more, sixteen for one.
        const size_t first = digits >= 2 ? want >> (4 * digits - 8) : size_t(want) << 4;
        // Prefix "9" takes buckets 0x90 to 0x9f; "9f3" takes 0x9f3 >> 4, which is 0x9f alone.
        const size_t last = digits >= 2 ? first : first + 15;
        // The bits of the ID the prefix leaves open. For "9f3" that is 20, and 0x9f3a2c1b >> 20 is
        // 0x9f3.
        const unsigned shift = 4 * (spoolformat::kIdLength - digits);
        std::vector<Entry> entries;
        std::string piece;
        for (size_t b = first; b <= last; ++b) {
            uint32_t sum = checksum({});
            for (uint64_t r = h->starts[b]; r < h->starts[b + 1];) {
                const uint64_t n = std::min<uint64_t>(h->starts[b + 1] - r, kPiece / kRecordSize);
                piece.resize(n * kRecordSize);
                if (!readAll(fd, piece.data(), piece.size(),
                             static_cast<off_t>(kHeaderSize + r * kRecordSize)))
                    return;
                // Summed before the prefix is compared, since the stored sum covers the whole
                // bucket, names that do not match included.
                sum = checksum(piece, sum);
                for (size_t at = 0; at < piece.size(); at += kRecordSize) {
                    const std::optional<Record> rec =
                        parseRecord(std::string_view(piece).substr(at, kRecordSize), b);
                    if (!rec) return;
                    if ((shift == 32 ? 0 : rec->id >> shift) != want) continue;
                    Entry e;
                    names->setWhen(e, static_cast<time_t>(rec->when));
                    e.id = rec->id;
                    e.role = rec->role;
                    e.read = rec->read;
                    entries.push_back(e);
                }
                r += n;
            }
            if (sum != h->sums[b]) return;
        }
        // Each where the index says: else the folders have changed in a way it cannot see.
        for (Entry& e : entries) {
            // Opened once, at the first entry that needs it. If that fails, read stays -1, fstatat
            // fails on it and the index gives no answer.
            if (e.read && read < 0)
                read = openat(top, kReadFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat there {};
            if (fstatat(e.read ? read : top, names->name(e).c_str(), &there, AT_SYMLINK_NOFOLLOW) !=
                0)
                return;
            e.regular = S_ISREG(there.st_mode);
        }
        found = std::move(entries);
    }();
    for (int d : {read, fd, folder, top})
        if (d >= 0) close(d);
    return found;
}

// Construct it before listing the folders, then add() each name, then finish(). The folders'
// stamps are taken here, so a name stored during the listing moves a stamp and the index will not
// match. When anything fails, ok_ stays false and the later calls do nothing.
IndexWriter::IndexWriter(const Spool& spool) : group_(spool.folder().st_gid) {
    const int top = ::open(spool.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return;
    folder_ = openSpoolFolder(top, kIndexFolder, true, spool.folder());
    // The file system's own time now, from a new file's stamp: before the folders are looked at.
    scratch_ = folder_ < 0 ? -1 : openat(folder_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    struct stat made {
    }, dir{}, read{};
    const int state = readFolderState(top, &read);
    ok_ = scratch_ >= 0 && fstat(scratch_, &made) == 0 && fstat(top, &dir) == 0 && state >= 0;
    close(top);
    if (!ok_) return;
    header_.madeSec = static_cast<int64_t>(made.st_mtim.tv_sec);
    header_.madeNsec = static_cast<int64_t>(made.st_mtim.tv_nsec);
    header_.spool = folderOf(dir);
    if (state == 1) {
        header_.read = folderOf(read);
        header_.flags = kHasReadFolder;
    }
    held_.reserve(kPiece);
}

IndexWriter::~IndexWriter() {
    for (int fd : {scratch_, folder_})
        if (fd >= 0) close(fd);
}

void IndexWriter::add(const spoolformat::Name& n, bool read) {
    if (!ok_) return;
    // The same limit parseHeader() sets, so no index is written that the reader would refuse for
    // its count.
    if (header_.count == kMostRecords) {
        ok_ = false;  // more names than an index holds: the folders are listed
        return;
    }
    char r[kRecordSize];
    encodeRecord({n.id, static_cast<uint8_t>(n.role), read, static_cast<int64_t>(n.utc)}, r);
    held_.append(r, kRecordSize);
    ++counts_[n.id >> 24];
    ++header_.count;
    if (held_.size() >= kPiece) ok_ = spill();
}

bool IndexWriter::spill() {
    // count already includes the records held, so they are taken off again: with 1500 added and
    // the last 476 held, they go to record 1024.
    const off_t at = static_cast<off_t>((header_.count * kRecordSize) - held_.size());
    const bool ok = writeAll(scratch_, held_.data(), held_.size(), at);
    held_.clear();
    return ok;
}

// Failure is not reported: an earlier index then stays as it was, and its own stamps decide
// whether it still serves. Clearing ok_ makes a second finish() or a late add() do nothing.
void IndexWriter::finish() {
    if (ok_ && !held_.empty()) ok_ = spill();
    if (ok_) ok_ = write();
    ok_ = false;
}

// The records from the unsorted file into a new index by bucket, each bucket's gathered a few at
// a time, then the header, then renamed into place.
bool IndexWriter::write() {
    uint32_t random = 0;
    if (getrandom(&random, sizeof random, 0) != sizeof random)
        random = static_cast<uint32_t>(getpid());
    const std::string temp = std::string(kIndexName) + "." + spoolformat::idText(random);
    // O_EXCL refuses a name already taken, and the return below comes before any unlink, so
    // another writer's temporary is left alone.
    const int fd =
        openat(folder_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // Running totals: counts of 3, 0 and 2 give starts of 0, 3, 3 and 5, and an empty bucket
    // starts where the next one does.
    header_.starts[0] = 0;
    for (size_t b = 0; b < kBuckets; ++b)
        header_.starts[b + 1] = header_.starts[b] + counts_[b];
    // Empty buckets need this too, since the reader compares the sum even where there are no
    // records.
    for (uint32_t& s : header_.sums)
        s = checksum({});
    uint32_t written[kBuckets] = {};
    uint32_t heldOf[kBuckets] = {};
    // One slot of kHeldPerBucket records for each bucket, so the memory used does not grow with
    // the number of names.
    std::string gathered(kBuckets * kHeldPerBucket * kRecordSize, '\0');
    auto flush = [&](size_t b) {
        const std::string_view out(gathered.data() + b * kHeldPerBucket * kRecordSize,
                                   heldOf[b] * kRecordSize);
        // Behind what the bucket already has in the file: a start of 100 with 32 written puts this
        // batch at record 132.
        const off_t at =
            static_cast<off_t>(kHeaderSize + (header_.starts[b] + written[b]) * kRecordSize);
        header_.sums[b] = checksum(out, header_.sums[b]);
        written[b] += heldOf[b];
        heldOf[b] = 0;
        return writeAll(fd, out.data(), out.size(), at);
    };
    bool ok = true;
    std::string piece(kPiece, '\0');
    const uint64_t total = header_.count * kRecordSize;
    for (uint64_t at = 0; ok && at < total; at += kPiece) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, total - at));
        ok = readAll(scratch_, piece.data(), n, static_cast<off_t>(at));
        for (size_t r = 0; ok && r < n; r += kRecordSize) {
            const size_t b = static_cast<uint8_t>(piece[r + 3]);  // the ID's first byte
            std::memcpy(gathered.data() + (b * kHeldPerBucket + heldOf[b]) * kRecordSize,
                        piece.data() + r, kRecordSize);
            // Flushed as soon as it is full, so the next record copied for this bucket cannot run
            // into its neighbour's slot.
            if (++heldOf[b] == kHeldPerBucket) ok = flush(b);
        }
    }
    for (size_t b = 0; ok && b < kBuckets; ++b)
        if (heldOf[b] > 0) ok = flush(b);
    // Only now, after the last flush, are the sums complete.
    const std::string head = encodeHeader(header_);
    // The rename comes last, so a reader opens either the old index or the whole new one, with its
    // mode already set. An account not allowed to change the group (EPERM) still gets its index in
    // place.
    ok = ok && writeAll(fd, head.data(), head.size(), 0) && fchmod(fd, kIndexMode) == 0 &&
         (fchown(fd, static_cast<uid_t>(-1), group_) == 0 || errno == EPERM) &&
         renameat(folder_, temp.c_str(), folder_, kIndexName) == 0;
    close(fd);
    if (!ok) unlinkat(folder_, temp.c_str(), 0);
    return ok;
}

}  // namespace inbox
