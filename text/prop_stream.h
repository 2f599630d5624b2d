// Byte streams that the property reader and writer work on: over an open FILE or over a
// caller's byte buffer.
#pragma once

#include <cstddef>
#include <cstdio>

class prop_stream {
 public:
  virtual ~prop_stream() = default;
  // The next byte as 0..255, or -1 at the end of the input.
  virtual int readChar() = 0;
  // Writes the low 8 bits of ch; returns the stream's new position.
  virtual int writeChar(int ch) = 0;
  // Bytes written so far (a buffer stream: bytes consumed or written so far).
  virtual int position() = 0;
};

// Over a FILE that the caller opened and will close.
class file_prop_stream : public prop_stream {
 public:
  explicit file_prop_stream(FILE* file) : file_(file) {}
  int readChar() override;
  int writeChar(int ch) override;
  int position() override { return written_; }

 private:
  FILE* file_;
  int written_ = 0;
};

// Over a caller's bytes. Writing past the end stores nothing but still advances, so that the
// final position tells how many bytes the whole output needed. No terminating NUL is written.
class buf_prop_stream : public prop_stream {
 public:
  buf_prop_stream(unsigned char* bytes, size_t size) : bytes_(bytes), size_(size) {}
  // A read-only view; writeChar on it stores nothing.
  buf_prop_stream(const unsigned char* bytes, size_t size)
      : bytes_(nullptr), readOnly_(bytes), size_(size) {}
  int readChar() override;
  int writeChar(int ch) override;
  int position() override { return static_cast<int>(pos_); }

 private:
  unsigned char* bytes_;
  const unsigned char* readOnly_ = nullptr;
  size_t size_;
  size_t pos_ = 0;
};
