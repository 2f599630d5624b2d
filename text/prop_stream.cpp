// The FILE and buffer byte streams of the property reader and writer.
#include "text/prop_stream.h"

int file_prop_stream::readChar() {
  int c = std::fgetc(file_);
  return c == EOF ? -1 : c;
}

int file_prop_stream::writeChar(int ch) {
  std::fputc(ch & 0xFF, file_);
  return ++written_;
}

int buf_prop_stream::readChar() {
  const unsigned char* src = bytes_ ? bytes_ : readOnly_;
  if (src == nullptr || pos_ >= size_) return -1;
  return src[pos_++];
}

int buf_prop_stream::writeChar(int ch) {
  if (bytes_ != nullptr && pos_ < size_) bytes_[pos_] = static_cast<unsigned char>(ch);
  ++pos_;
  return static_cast<int>(pos_);
}
