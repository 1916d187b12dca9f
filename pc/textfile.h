// Text-mode files as the PC's C runtime kept them: CRs dropped on read, 1Ah ends the readable data
// until the next seek, positions as stored byte offsets, "\n" written as CR LF. Plain files only.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace pc {

class TextFile {
  public:
    // Mode "r+": an existing file, readable and writable, else fails. Mode "w": created or
    // emptied, write only. Mode "r": read only. Returns nullptr on failure (errno set).
    static TextFile* open(const char* name, const char* mode);

    // From now on a file opened by the name name is the one at path (as the PC's APPEND found a
    // program's data files in another folder). One such name at a time.
    static void place(const char* name, const std::string& path);

    // Writes in text mode to a descriptor open for writing (a file just made); the stream owns it.
    static TextFile* writer(int fd);

    // Reads in text mode what source delivers (standard input from a file or a pipe, read through
    // the console's wait): source(buf, n) returns the bytes it put in buf, 0 at the end of the
    // data, negative on an error.
    using Source = std::function<long(char* buf, size_t n)>;
    static TextFile* reader(Source source);

    ~TextFile();
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;

    // fgets with text translation: at most n - 1 bytes, up to and including "\n", zero-terminated.
    // Returns false, leaving buf untouched, when nothing was delivered (end of data or error).
    // A CR is consumed when the read passes over it; a read that stops at its limit leaves the
    // bytes after its last one, CRs included, for the next read.
    bool gets(char* buf, int n);

    // fseek: whence SEEK_SET or SEEK_CUR (counted from the first byte not yet delivered) or
    // SEEK_END. Past the end is accepted. Clears end-of-file and the 1Ah stop. 0 on success.
    int seek(long offset, int whence);

    // The stored offset of the first byte not yet delivered (CRs already passed over counted, so
    // after reading "ab\r\n" it is 4; at a 1Ah stop it is the offset of the 1Ah).
    long tell() const;

    // Writes with "\n" -> CR LF. Returns false on a write error (kept: see error()). puts is
    // fputs: it adds no newline.
    bool write(const char* data, size_t n);
    bool puts(const char* s);
    bool printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    // Flushes and makes what was written last on disk (fsync); false if that or an earlier write
    // failed (errno then tells the first failure).
    bool sync();

    // Flushes and closes; false if any write or the close failed (errno then tells the first
    // failure). The object is then deleted.
    static bool close(TextFile* f);

    bool eof() const { return eof_; }      // end of data seen (the end or a 1Ah)
    bool error() const { return error_; }  // a read or write failed since the open

  private:
    TextFile(int fd, bool readable, bool writable);
    Source source_;  // where reads come from instead of fd_, when set
    bool fill();
    bool flush();
    bool startWriting();

    static constexpr size_t kBufferSize = 512;  // the C runtime's stream buffer

    // Where the descriptor's own offset stands: at bufStart_ + bufLen_ while reading; at
    // bufStart_ (where out_ goes) while writing, when the read buffer is empty.
    int fd_;
    bool readable_;
    bool writable_;
    char buf_[kBufferSize];
    size_t bufLen_ = 0;      // bytes held from the file
    size_t bufPos_ = 0;      // next held byte to deliver
    long bufStart_ = 0;      // stored offset of buf_[0]
    char out_[kBufferSize];  // translated bytes waiting to be written at bufStart_
    size_t outLen_ = 0;
    bool eof_ = false;
    bool stopped_ = false;  // a 1Ah byte was met
    bool error_ = false;
    int writeErrno_ = 0;  // the first failed write's errno, reported by close()
};

// The C-style calls the program makes, as the C runtime named them with "tf" for "f".
inline TextFile* tfopen(const char* name, const char* mode) {
    return TextFile::open(name, mode);
}

// fgets: buf, or nullptr when nothing was delivered.
inline char* tfgets(char* buf, int n, TextFile* f) {
    return f != nullptr && f->gets(buf, n) ? buf : nullptr;
}

// fseek: 0, or -1 with errno set.
inline int tfseek(TextFile* f, long off, int whence) {
    if (f == nullptr) {
        errno = EBADF;
        return -1;
    }
    return f->seek(off, whence);
}

// fputs: a non-negative value, or EOF on a write error.
inline int tfputs(const char* s, TextFile* f) {
    return f != nullptr && f->puts(s) ? 0 : EOF;
}

// fclose: 0, or EOF when a write or the close failed.
inline int tfclose(TextFile* f) {
    return TextFile::close(f) ? 0 : EOF;
}

}  // namespace pc
