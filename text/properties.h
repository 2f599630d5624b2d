// Properties: the key/value store read from and written in property-file syntax. Keys and
// values are NUL-terminated strings of 16-bit code units.
#pragma once

#include <cstddef>
#include <cstdio>

#include "text/prop_stream.h"

// One entry of a hash chain. Key and value are heap strings (new char16_t[]) owned by it.
struct PropertyEntry {
  char16_t* key;
  char16_t* value;
  PropertyEntry* next;
};

class Properties {
 public:
  static constexpr int kBucketCount = 256;

  Properties();
  // Lookups that miss here fall back to defaults, which is not owned.
  explicit Properties(Properties* defaults);
  virtual ~Properties();
  Properties(const Properties&) = delete;
  Properties& operator=(const Properties&) = delete;

  // Parses the whole stream and adds every entry; a later line replaces an earlier value.
  // Accepts any bytes (read as ISO 8859-1) and always returns 1.
  int load(prop_stream& stream);
  // The caller opens and closes the file.
  int loadFile(FILE* file);
  int loadBuffer(const void* bytes, size_t size);

  // The value under key here, else along the chain of defaults; null when nobody has it.
  // The pointer stays valid until the entry is replaced or removed or the store is destroyed.
  const char16_t* lookup(const char16_t* key) const;
  // Takes ownership of both strings (allocated with new char16_t[]). An existing key keeps
  // its own key string and gets the new value; the passed key is freed. A null key or value
  // frees the other and changes nothing.
  void put(char16_t* key, char16_t* value);
  // put of fresh copies.
  void setCopy(const char16_t* key, const char16_t* value);
  // Removes the key from this store (not from the defaults); an absent key changes nothing.
  void remove(const char16_t* key);
  // This store's keys in iteration order and a final null; the caller delete[]s the array,
  // not the keys.
  const char16_t** keyArray() const;
  int count() const { return count_; }

  // Writes the store in its own syntax, with "#header" first when header is not null.
  // Always returns 1.
  int store(prop_stream& stream, const char16_t* header) const;
  int storeFile(FILE* file, const char16_t* header) const;
  // Writes what fits into the buffer and never past it.
  int storeBuffer(void* bytes, size_t size, const char16_t* header) const;
  // A human-readable listing (UTF-8); values longer than 40 units are cut with "...".
  void listFile(FILE* file) const;
  // The same listing into a buffer of capacity units. Returns the running length: exact for
  // lines that fitted, an estimate for those that did not. Never writes past capacity.
  int listBuffer(char16_t* buffer, int capacity) const;

  // Bucket of a key in the hash table.
  static int hashKey(const char16_t* key);

 private:
  PropertyEntry* find(const char16_t* key) const;
  template <typename Visit>
  void forEach(Visit visit) const;

  PropertyEntry** buckets_;
  Properties* defaults_;
  int count_ = 0;
};

// Helpers for the heap strings that Properties owns.
size_t WideLength(const char16_t* s);
char16_t* WideCopy(const char16_t* s);
