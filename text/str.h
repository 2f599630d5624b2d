// Str, the owned narrow string, and UnicodeStr, which converts its text between the local code
// page and the packed Unicode form.
#pragma once

#include <cstddef>

class Str {
 public:
  Str() = default;
  // A copy of text; null is taken as the empty string.
  explicit Str(const char* text);
  virtual ~Str();
  Str(const Str&) = delete;
  Str& operator=(const Str&) = delete;

  // Replaces the text (null is taken as ""). Reallocates, to 3/2 of the need, when the
  // allocation is too small or more than twice what is needed.
  Str& assign(const char* s);
  // Appends s (null is taken as ""), growing to 3/2 of the need when it does not fit.
  Str& append(const char* s);

  const char* text() const { return text_; }
  int length() const;
  // Size of the allocation behind text(), its NUL included; 0 when there is none.
  int capacity() const { return capacity_; }

 protected:
  // Takes ownership of text (allocated with new char[]) of the given allocation size.
  void replace(char* text, int capacity);

 private:
  int capacity_ = 0;
  char* text_ = nullptr;
};

// Text that is either local code-page text or packed Unicode text; the caller knows which.
class UnicodeStr : public Str {
 public:
  // A copy of text, converted to packed form at once unless isPacked.
  UnicodeStr(const char* text, int isPacked);
  ~UnicodeStr() override;

  // Local text to packed form (unmapped characters become "*"). 1, or 0 and nothing changed
  // when the conversion measured nothing.
  int encodeFromLocal();
  // Packed form to local text, likewise.
  int decodeToLocal();
  // Decodes the packed text into out, at most count units, then a terminating 0 when there
  // is room. Returns the number of units plus 1; with out null it only measures.
  int decodeToWide(char16_t* out, int count) const;
};
