// Tests of the text-mode file stream: CR dropping and the 1Ah stop on read, stored offsets and
// seeks, CR LF on write, the open modes and write failures. Each case builds its own small file in
// a fresh directory; nothing outside it is written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "textfile.h"
#include "unprivileged.h"

namespace {

using pc::TextFile;
namespace fs = std::filesystem;

constexpr char kUntouched = '#';            // what a read buffer holds before a read
constexpr int kBufBytes = 1024;             // room for the largest read limit below
const std::optional<std::string> kNothing;  // a read that delivers nothing

class TextFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/test_textfile.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }

    std::string path(const char* name = "f.txt") const { return (dir_ / name).string(); }

    void store(const std::string& bytes, const char* name = "f.txt") const {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    std::string stored(const char* name = "f.txt") const {
        std::ifstream in(path(name), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // One read; checks what it delivered (or that it left the buffer alone) and tell() after it.
    static void expectRead(TextFile* f, int limit, const std::optional<std::string>& want,
                           long tell) {
        std::vector<char> buf(kBufBytes, kUntouched);
        bool got = f->gets(buf.data(), limit);
        if (want) {
            ASSERT_TRUE(got);
            EXPECT_EQ(std::string(buf.data()), *want);
        } else {
            EXPECT_FALSE(got);
            EXPECT_EQ(buf[0], kUntouched) << "a read that delivered nothing wrote the buffer";
        }
        EXPECT_EQ(f->tell(), tell);
    }

    fs::path dir_;
};

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// ---- Reading: translation, the 1Ah stop, the read limit, offsets after each read ----

struct Read {
    int limit;
    std::optional<std::string> want;
    long tell;
};

struct ReadCase {
    const char* name;
    std::string bytes;
    std::vector<Read> reads;
};

// Cases written from the runtime's text-mode rules; offsets counted by hand on the stored bytes.
const std::vector<ReadCase> kReadCases = {
    {"CR LF line ends arrive as one newline",
     "ab\r\ncd\r\n",
     {{100, "ab\n", 4}, {100, "cd\n", 8}, {100, kNothing, 8}}},
    {"a CR inside a line is dropped", "a\rb\n", {{100, "ab\n", 4}}},
    {"runs of CRs are dropped", "\r\r\na\r\r", {{100, "\n", 3}, {100, "a", 6}, {100, kNothing, 6}}},
    {"a line of only CRs delivers nothing", "\r\r\r", {{100, kNothing, 3}}},
    {"high bytes and control bytes arrive unchanged",
     "\x80\xb0\xb1\xb2\xdb\xdf\xff\x01\x1b[0m\t\n",
     {{100, "\x80\xb0\xb1\xb2\xdb\xdf\xff\x01\x1b[0m\t\n", 14}}},
    {"1Ah ends the data before a line",
     "ab\r\n\x1a"
     "cd\r\n",
     {{100, "ab\n", 4}, {100, kNothing, 4}}},
    {"1Ah ends the data inside a line",
     "ab\x1a"
     "cd\n",
     {{100, "ab", 2}, {100, kNothing, 2}}},
    {"1Ah as the first byte",
     "\x1a"
     "ab\n",
     {{100, kNothing, 0}}},
    {"a CR before the 1Ah is passed over", "ab\r\x1a", {{100, "ab", 3}, {100, kNothing, 3}}},
    {"a last line without newline is a line",
     "ab\r\ncd",
     {{100, "ab\n", 4}, {100, "cd", 6}, {100, kNothing, 6}}},
    {"a trailing CR at the end is consumed", "ab\r", {{100, "ab", 3}}},
    {"an empty file delivers nothing", "", {{100, kNothing, 0}}},
    {"limit n takes n - 1 bytes and leaves the rest",
     "abcdef\r\n",
     {{4, "abc", 3}, {4, "def", 6}, {4, "\n", 8}, {4, kNothing, 8}}},
    {"a read stopped by its limit leaves the next CR unread",
     "ab\r\ncd",
     {{3, "ab", 2}, {3, "\n", 4}, {3, "cd", 6}}},
    {"limit 1 delivers nothing and takes nothing", "ab\n", {{1, kNothing, 0}, {100, "ab\n", 3}}},
    {"a 150-character line is two reads of limit 100",
     std::string(150, 'x') + "\r\n" + "next\r\n",
     {{100, std::string(99, 'x'), 99},
      {100, std::string(51, 'x') + "\n", 152},
      {100, "next\n", 158}}},
    {"a line across the end of the read buffer",
     std::string(600, 'y') + "\r\nz",
     {{kBufBytes, std::string(600, 'y') + "\n", 602}, {100, "z", 603}}},
    {"a CR LF split by the end of the read buffer",
     std::string(511, 'a') + "\r\nb",
     {{kBufBytes, std::string(511, 'a') + "\n", 513}, {100, "b", 514}}},
    {"a 1Ah in the second read buffer",
     std::string(700, 'c') + "\x1a"
                             "d",
     {{kBufBytes, std::string(700, 'c'), 700}, {100, kNothing, 700}}},
};

TEST_F(TextFileTest, ReadsTranslateAndReportOffsets) {
    for (const auto& c : kReadCases) {
        SCOPED_TRACE(c.name);
        store(c.bytes);
        TextFile* f = TextFile::open(path().c_str(), "r");
        ASSERT_NE(f, nullptr);
        for (const auto& r : c.reads)
            expectRead(f, r.limit, r.want, r.tell);
        EXPECT_TRUE(TextFile::close(f));
    }
}

TEST_F(TextFileTest, EndOfDataSetsEofUntilASeek) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Both ways the data can end.
    const Case cases[] = {{"end of file", "ab\r\n"},
                          {"1Ah",
                           "ab\r\n\x1a"
                           "more\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store(c.bytes);
        TextFile* f = TextFile::open(path().c_str(), "r");
        ASSERT_NE(f, nullptr);
        expectRead(f, 100, "ab\n", 4);
        EXPECT_FALSE(f->eof()) << "nothing has failed to come yet";
        expectRead(f, 100, kNothing, 4);
        EXPECT_TRUE(f->eof());
        ASSERT_EQ(f->seek(0, SEEK_SET), 0);
        EXPECT_FALSE(f->eof());
        expectRead(f, 100, "ab\n", 4);
        EXPECT_TRUE(TextFile::close(f));
    }
}

// Megabytes without a newline, CRs between every byte: many buffer refills, each byte once.
TEST_F(TextFileTest, LongDataWithoutNewlinesComesInFullPieces) {
    constexpr int kPairs = 1 << 20;
    store(repeat("x\r", kPairs));
    TextFile* f = TextFile::open(path().c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[100];
    long delivered = 0;
    while (f->gets(buf, sizeof buf)) {
        size_t len = std::strlen(buf);
        ASSERT_EQ(std::string(buf), std::string(len, 'x'));
        if (delivered + 99 < kPairs) {
            ASSERT_EQ(len, 99u);
        }
        delivered += static_cast<long>(len);
    }
    EXPECT_EQ(delivered, kPairs);
    EXPECT_EQ(f->tell(), 2L * kPairs);
    EXPECT_TRUE(TextFile::close(f));
}

// ---- Seeks: stored offsets, relative to the first undelivered byte, past the end, failures ----

struct Step {
    enum Kind { Read, Seek, FailingSeek } kind;
    long arg;                         // the read limit, or the seek offset
    int whence;                       // for seeks
    std::optional<std::string> want;  // for reads
    long tell;                        // tell() after the step
};

Step rd(int limit, std::optional<std::string> want, long tell) {
    return {Step::Read, limit, 0, std::move(want), tell};
}
Step sk(long off, int whence, long tell) {
    return {Step::Seek, off, whence, kNothing, tell};
}
Step bad(long off, int whence, long tell) {
    return {Step::FailingSeek, off, whence, kNothing, tell};
}

struct SeekCase {
    const char* name;
    std::string bytes;
    std::vector<Step> steps;
};

const std::string kLines = "ab\r\ncd\r\n";                                    // offsets 0, 4, 8
const std::string kLong = std::string(150, 'a') + "\r\n" + "0123456789\r\n";  // 0, 152, 164

// Cases from the runtime's seek rules, on the files above; offsets counted on the stored bytes.
const std::vector<SeekCase> kSeekCases = {
    {"absolute to a line start", kLines, {sk(4, SEEK_SET, 4), rd(100, "cd\n", 8)}},
    {"absolute onto the CR of a line end", kLines, {sk(2, SEEK_SET, 2), rd(100, "\n", 4)}},
    {"relative from inside a long line",
     kLong,
     {rd(100, std::string(99, 'a'), 99), sk(53, SEEK_CUR, 152), rd(100, "0123456789\n", 164)}},
    {"relative after both pieces of a long line",
     kLong,
     {rd(100, std::string(99, 'a'), 99), rd(100, std::string(51, 'a') + "\n", 152),
      sk(3, SEEK_CUR, 155), rd(100, "3456789\n", 164)}},
    {"relative from a read stopped before a CR",
     kLines,
     {rd(3, "ab", 2), sk(2, SEEK_CUR, 4), rd(100, "cd\n", 8)}},
    {"relative backwards", kLines, {rd(100, "ab\n", 4), sk(-4, SEEK_CUR, 0), rd(100, "ab\n", 4)}},
    {"relative by nothing drops no byte",
     kLines,
     {rd(2, "a", 1), sk(0, SEEK_CUR, 1), rd(100, "b\n", 4)}},
    {"from the end", kLines, {sk(-4, SEEK_END, 4), rd(100, "cd\n", 8)}},
    {"past the end succeeds and reads nothing",
     kLines,
     {sk(1000, SEEK_SET, 1000), rd(100, kNothing, 1000), sk(10, SEEK_END, 18),
      rd(100, kNothing, 18), sk(0, SEEK_SET, 0), rd(100, "ab\n", 4)}},
    {"a seek clears the 1Ah stop",
     "ab\r\n\x1a"
     "cd\r\n",
     {rd(100, "ab\n", 4), rd(100, kNothing, 4), sk(5, SEEK_SET, 5), rd(100, "cd\n", 9),
      sk(0, SEEK_SET, 0), rd(100, "ab\n", 4)}},
    {"a seek onto the 1Ah stops again",
     "ab\r\n\x1a"
     "cd\r\n",
     {rd(100, "ab\n", 4), rd(100, kNothing, 4), sk(0, SEEK_CUR, 4), rd(100, kNothing, 4),
      sk(1, SEEK_CUR, 5), rd(100, "cd\n", 9)}},
    {"negative positions fail and change nothing",
     kLines,
     {rd(100, "ab\n", 4), bad(-5, SEEK_CUR, 4), bad(-1, SEEK_SET, 4), bad(-9, SEEK_END, 4),
      rd(100, "cd\n", 8)}},
    {"an unknown origin fails", kLines, {rd(3, "ab", 2), bad(0, 7, 2), rd(100, "\n", 4)}},
};

TEST_F(TextFileTest, SeeksUseStoredOffsets) {
    for (const auto& c : kSeekCases) {
        SCOPED_TRACE(c.name);
        store(c.bytes);
        TextFile* f = TextFile::open(path().c_str(), "r+");
        ASSERT_NE(f, nullptr);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& s = c.steps[i];
            switch (s.kind) {
                case Step::Read:
                    expectRead(f, static_cast<int>(s.arg), s.want, s.tell);
                    break;
                case Step::Seek:
                    EXPECT_EQ(f->seek(s.arg, s.whence), 0);
                    EXPECT_EQ(f->tell(), s.tell);
                    break;
                case Step::FailingSeek:
                    errno = 0;
                    EXPECT_EQ(f->seek(s.arg, s.whence), -1);
                    EXPECT_EQ(errno, EINVAL);
                    EXPECT_EQ(f->tell(), s.tell);
                    break;
            }
        }
        EXPECT_TRUE(TextFile::close(f));
        EXPECT_EQ(stored(), c.bytes) << "reading and seeking wrote to the file";
    }
}

// ---- Writing: CR LF, nothing else changed, nothing added ----

struct WriteCase {
    const char* name;
    std::vector<std::string> writes;
    std::string stored;
};

// Cases from the runtime's text-mode write rule.
const std::vector<WriteCase> kWriteCases = {
    {"newline is stored as CR LF", {"a\nb\n"}, "a\r\nb\r\n"},
    {"a CR already there is kept", {"a\r\n"}, "a\r\r\n"},
    {"other bytes unchanged, 1Ah included",
     {std::string("\x80\xb0\xdb\xff\x1a\t\x1b[1m\0z", 11)},
     std::string("\x80\xb0\xdb\xff\x1a\t\x1b[1m\0z", 11)},
    {"no 1Ah is added at the end", {"end"}, "end"},
    {"nothing written, nothing stored", {}, ""},
    {"newlines beyond one buffer", {std::string(700, '\n')}, repeat("\r\n", 700)},
    // The output buffer holds 511 bytes when the newline comes: its CR LF pair does not fit in
    // the one byte left, so the buffer is written out first.
    {"a newline with one byte left in the buffer",
     {std::string(511, 'n') + "\nb"},
     std::string(511, 'n') + "\r\nb"},
    {"many small writes", std::vector<std::string>(300, "ab\n"), repeat("ab\r\n", 300)},
};

TEST_F(TextFileTest, WritesStoreNewlinesAsCrLf) {
    for (const auto& c : kWriteCases) {
        SCOPED_TRACE(c.name);
        TextFile* f = TextFile::open(path().c_str(), "w");
        ASSERT_NE(f, nullptr);
        for (const auto& w : c.writes)
            EXPECT_TRUE(f->write(w.data(), w.size()));
        EXPECT_EQ(f->tell(), static_cast<long>(c.stored.size()));
        EXPECT_TRUE(TextFile::close(f));
        EXPECT_EQ(stored(), c.stored);
    }
}

TEST_F(TextFileTest, PrintfIsWrittenLikeAnyText) {
    const std::string longer(400, 'q');  // more than printf formats without allocating
    TextFile* f = TextFile::open(path().c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->printf("%d%%\n", 5));
    EXPECT_TRUE(f->printf("%s\n", longer.c_str()));
    EXPECT_TRUE(TextFile::close(f));
    EXPECT_EQ(stored(), "5%\r\n" + longer + "\r\n");
}

// r+ reads and writes one position: a write goes where reading stands, reading goes on after it.
TEST_F(TextFileTest, UpdateModeWritesWhereReadingStands) {
    store("ab\r\ncd\r\nef\r\n");
    TextFile* f = TextFile::open(path().c_str(), "r+");
    ASSERT_NE(f, nullptr);
    expectRead(f, 100, "ab\n", 4);
    EXPECT_TRUE(f->puts("XY"));
    EXPECT_EQ(f->tell(), 6);
    expectRead(f, 100, "\n", 8);
    expectRead(f, 100, "ef\n", 12);
    EXPECT_TRUE(TextFile::close(f));
    EXPECT_EQ(stored(), "ab\r\nXY\r\nef\r\n");
}

// ---- Opening ----

struct OpenCase {
    const char* name;
    const char* mode;
    std::optional<std::string> before;  // the file's contents, or no file
    int err;                            // 0: opens
    std::optional<std::string> after;   // after open and close, or no file
};

// Cases from the runtime's open modes.
const std::vector<OpenCase> kOpenCases = {
    {"r+ on a missing file fails and creates nothing", "r+", kNothing, ENOENT, kNothing},
    {"r+ keeps the contents", "r+", "old\r\n", 0, "old\r\n"},
    {"w empties an existing file", "w", "old\r\n", 0, ""},
    {"w creates a missing file", "w", kNothing, 0, ""},
    {"r on a missing file fails", "r", kNothing, ENOENT, kNothing},
    {"r keeps the contents", "r", "old", 0, "old"},
    {"an unknown mode fails", "a", "old", EINVAL, "old"},
    {"binary mode is not offered", "rb", "old", EINVAL, "old"},
};

TEST_F(TextFileTest, OpenModes) {
    for (const auto& c : kOpenCases) {
        SCOPED_TRACE(c.name);
        fs::remove(path());
        if (c.before) store(*c.before);
        errno = 0;
        TextFile* f = TextFile::open(path().c_str(), c.mode);
        if (c.err == 0) {
            ASSERT_NE(f, nullptr);
            EXPECT_TRUE(TextFile::close(f));
        } else {
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(errno, c.err);
        }
        EXPECT_EQ(fs::exists(path()), c.after.has_value());
        if (c.after) {
            EXPECT_EQ(stored(), *c.after);
        }
    }
}

// Paths that nobody may open for writing, root included. A read-only sysfs attribute is refused by
// the kernel itself whatever the caller's privileges (unlike /proc files, which root may open).
TEST_F(TextFileTest, UpdateModeFailsWhereWritingIsRefused) {
    struct Case {
        const char* name;
        std::string path;
        int err;
    };
    const Case cases[] = {
        {"a kernel attribute that takes no writes", "/sys/devices/system/cpu/online", EACCES},
        {"a directory", dir_.string(), EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!fs::exists(c.path)) continue;
        errno = 0;
        TextFile* f = TextFile::open(c.path.c_str(), "r+");
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(errno, c.err);
        if (f != nullptr) TextFile::close(f);
    }
}

// Only regular files are streams: a FIFO (which would wait for a writer or for data, for ever)
// or a device in a file's place is refused at once, in every mode.
TEST_F(TextFileTest, OnlyRegularFilesOpen) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string path;
        const char* mode;
        int err;
    };
    const Case cases[] = {
        {"a FIFO for reading", fifo, "r", EINVAL},
        {"a FIFO for update", fifo, "r+", EINVAL},
        {"a FIFO for writing", fifo, "w", ENXIO},  // no reader: refused before the check
        {"a device for reading", "/dev/zero", "r", EINVAL},
        {"a device for writing", "/dev/null", "w", EINVAL},
        {"a folder for reading", dir_.string(), "r", EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        TextFile* f = TextFile::open(c.path.c_str(), c.mode);
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(errno, c.err);
        if (f != nullptr) TextFile::close(f);
    }
    EXPECT_TRUE(fs::is_fifo(fifo)) << "the FIFO is left as it was";
}

// Permission bits stop everyone but root.
TEST_F(TextFileTest, UpdateModeFailsOnAReadOnlyFile) {
    ULVO_RUN_UNPRIVILEGED();  // root writes read-only files
    store("keep\r\n");
    ASSERT_EQ(chmod(path().c_str(), 0444), 0);
    errno = 0;
    EXPECT_EQ(TextFile::open(path().c_str(), "r+"), nullptr);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(stored(), "keep\r\n");
}

// ---- Write failures are kept and reported ----

TEST_F(TextFileTest, WriteFailuresAreReportedByClose) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    struct Case {
        const char* name;
        std::string text;
        bool writeSeesIt;  // more than one buffer: the failure shows on the write already
    };
    const Case cases[] = {
        {"a short text fails when flushed at close", "hello\n", false},
        {"a long text fails while written", std::string(2000, 'z'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextFile* f = TextFile::writer(::open("/dev/full", O_WRONLY | O_CLOEXEC));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->write(c.text.data(), c.text.size()), !c.writeSeesIt);
        EXPECT_EQ(f->error(), c.writeSeesIt);
        errno = 0;
        EXPECT_FALSE(TextFile::close(f));
        EXPECT_EQ(errno, ENOSPC);
    }
}

TEST_F(TextFileTest, ReadOnlyStreamRefusesWrites) {
    store("ab\r\n");
    TextFile* f = TextFile::open(path().c_str(), "r");
    ASSERT_NE(f, nullptr);
    errno = 0;
    EXPECT_FALSE(f->puts("x"));
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(f->error());
    EXPECT_TRUE(TextFile::close(f)) << "nothing was lost: close has nothing to report";
    EXPECT_EQ(stored(), "ab\r\n");
}

// ---- The C-style calls: their return conventions ----

TEST_F(TextFileTest, CStyleCallsReturnLikeTheRuntime) {
    using namespace pc;
    store("ab\r\n");
    TextFile* f = tfopen(path().c_str(), "r+");
    ASSERT_NE(f, nullptr);
    char buf[100];
    EXPECT_EQ(tfgets(buf, sizeof buf, f), buf);
    EXPECT_STREQ(buf, "ab\n");
    EXPECT_EQ(tfgets(buf, sizeof buf, f), nullptr);
    EXPECT_STREQ(buf, "ab\n") << "the last line stays in the buffer";
    EXPECT_EQ(tfseek(f, -1, SEEK_SET), -1);
    EXPECT_EQ(tfseek(f, 0, SEEK_END), 0);
    EXPECT_GE(tfputs("cd\n", f), 0);
    EXPECT_EQ(tfclose(f), 0);
    EXPECT_EQ(stored(), "ab\r\ncd\r\n");

    EXPECT_EQ(tfopen(path("missing").c_str(), "r+"), nullptr);

    if (access("/dev/full", W_OK) == 0) {
        TextFile* full = TextFile::writer(::open("/dev/full", O_WRONLY | O_CLOEXEC));
        ASSERT_NE(full, nullptr);
        EXPECT_EQ(tfputs(std::string(2000, 'z').c_str(), full), EOF);
        EXPECT_EQ(tfclose(full), EOF);
    }
}

}  // namespace
