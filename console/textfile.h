// Text-mode files as the PC's C runtime kept them: CRs dropped on read, 1Ah ends the readable data
// until the next seek, positions as stored byte offsets, "\n" written as CR LF. Plain files only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace console {

class TextFile {
  public:
    // Mode "r+": an existing file, readable and writable, else fails. Mode "w": created or
    // emptied, write only. Mode "r": read only. Returns nullptr on failure (errno set).
    static TextFile* open(const char* name, const char* mode);

    ~TextFile();
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;

    // fgets with text translation: at most n - 1 bytes, up to and including "\n", zero-terminated.
    // Returns false, leaving buf untouched, when nothing was delivered (end of data or error).
    bool gets(char* buf, int n);

    // fseek: whence SEEK_SET or SEEK_CUR (counted from the first byte not yet delivered) or
    // SEEK_END. Past the end is accepted. Clears end-of-file and the 1Ah stop. 0 on success.
    int seek(long offset, int whence);

    // The stored offset of the first byte not yet delivered.
    long tell() const;

    // Writes with "\n" -> CR LF. Returns false on a write error (kept: see error()).
    bool write(const char* data, size_t n);
    bool puts(const char* s);
    bool printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    // Flushes and closes; false if any write or the close failed. The object is then deleted.
    static bool close(TextFile* f);

    bool eof() const { return eof_; }
    bool error() const { return error_; }

  private:
    TextFile(int fd, bool readable, bool writable);
    bool fill();
    bool flush();

    static constexpr size_t kBufferSize = 512;  // the C runtime's stream buffer

    int fd_;
    bool readable_;
    bool writable_;
    char buf_[kBufferSize];
    size_t bufLen_ = 0;  // bytes held from the file
    size_t bufPos_ = 0;  // next held byte to deliver
    long bufStart_ = 0;  // stored offset of buf_[0]
    std::string out_;    // translated bytes waiting to be written
    bool eof_ = false;
    bool stopped_ = false;  // a 1Ah byte was met
    bool error_ = false;
};

}  // namespace console
