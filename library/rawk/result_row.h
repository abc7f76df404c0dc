// One row of a run's result list: a small map of name to text.
//
// A run may make one row per line of a large output, so a row keeps all its names and values
// in one packed buffer (one allocation, a few bytes of overhead per entry) in name order. It
// reads like a map whose values are views: Get / operator[] (the empty text when absent),
// contains, count, find, iteration in name order as (name, value) pairs, comparison.
// Views stay valid until the row is next changed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "library/format/format.h"

namespace library::rawk {

namespace detail {

// The member types and the postfix increment of a forward iterator D whose operator* answers a
// V by value; D defines the prefix increment (and says `using ForwardIter::operator++`).
template <class D, class V>
struct ForwardIter {
  using iterator_category = std::forward_iterator_tag;
  using value_type = V;
  using difference_type = std::ptrdiff_t;
  using reference = V;
  using pointer = void;

  D operator++(int) {
    D old = static_cast<D&>(*this);
    ++static_cast<D&>(*this);
    return old;
  }
};

// Printed as Go prints a map: "map[name:value ...]".
template <class Entries>
void FormatEntries(format::State& st, const Entries& entries) {
  st.Write("map[");
  bool first = true;
  for (const auto& [k, v] : entries) {
    if (!first) st.Write(' ');
    first = false;
    format::FormatValue(st, k);
    st.Write(':');
    format::FormatValue(st, v);
  }
  st.Write(']');
}

// Whether two maps of name to text hold the same entries.
template <class A, class B>
bool SameEntries(const A& a, const B& b) {
  if (a.size() != b.size()) return false;
  auto j = b.begin();
  for (auto i = a.begin(); i != a.end(); ++i, ++j) {
    if (*i != *j) return false;
  }
  return true;
}

}  // namespace detail

class ResultRow {
 public:
  using key_type = std::string_view;
  using mapped_type = std::string_view;
  using value_type = std::pair<std::string_view, std::string_view>;

  class const_iterator : public detail::ForwardIter<const_iterator, value_type> {
   public:
    using ForwardIter::operator++;
    const_iterator() = default;
    value_type operator*() const { return Entry(buf_, pos_); }
    const_iterator& operator++() {
      pos_ = Next(buf_, pos_);
      return *this;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.pos_ == b.pos_;
    }

   private:
    friend class ResultRow;
    const_iterator(std::string_view buf, size_t pos) : buf_(buf), pos_(pos) {}
    std::string_view buf_;
    size_t pos_ = 0;
  };
  using iterator = const_iterator;

  ResultRow() = default;
  ResultRow(std::initializer_list<value_type> entries) {
    for (const auto& [k, v] : entries) Set(k, v);
  }

  const_iterator begin() const { return {buf_, 0}; }
  const_iterator end() const { return {buf_, buf_.size()}; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void clear() {
    buf_.clear();
    count_ = 0;
  }
  // Room for this many bytes of entries (see bytes()).
  void reserve(size_t bytes) { buf_.reserve(bytes); }
  size_t bytes() const { return buf_.size(); }

  const_iterator find(std::string_view key) const {
    size_t pos = Locate(key);
    if (pos < buf_.size() && Entry(buf_, pos).first == key) return {buf_, pos};
    return end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // The value under key; the empty text when there is none.
  std::string_view Get(std::string_view key) const {
    auto it = find(key);
    return it == end() ? std::string_view() : (*it).second;
  }
  std::string_view operator[](std::string_view key) const { return Get(key); }

  // Stores value under key, replacing what was there.
  void Set(std::string_view key, std::string_view value) {
    if (Aliases(key) || Aliases(value)) {
      std::string k(key), v(value);  // the buffer may move below
      return Set(k, v);
    }
    size_t pos = Locate(key);
    if (pos < buf_.size() && Entry(buf_, pos).first == key) {
      uint32_t klen = Read(buf_, pos), vlen = Read(buf_, pos + 4);
      buf_.replace(pos + kHeader + klen, vlen, value);
      Write(pos + 4, static_cast<uint32_t>(value.size()));
      return;
    }
    // Written in place: room is made at pos, then the header, the name and the value go in.
    const size_t len = kHeader + key.size() + value.size();
    if (pos == buf_.size()) {
      buf_.resize(pos + len);
    } else {
      buf_.insert(pos, len, '\0');
    }
    Write(pos, static_cast<uint32_t>(key.size()));
    Write(pos + 4, static_cast<uint32_t>(value.size()));
    char* out = std::copy(key.begin(), key.end(), buf_.data() + pos + kHeader);
    std::copy(value.begin(), value.end(), out);
    ++count_;
  }

  size_t erase(std::string_view key) {
    size_t pos = Locate(key);
    if (pos >= buf_.size() || Entry(buf_, pos).first != key) return 0;
    buf_.erase(pos, Next(buf_, pos) - pos);
    --count_;
    return 1;
  }

  friend bool operator==(const ResultRow& a, const ResultRow& b) { return a.buf_ == b.buf_; }

  // Printed as a map: "map[name:value ...]".
  void FormatTo(format::State& st) const { detail::FormatEntries(st, *this); }

 private:
  static constexpr size_t kHeader = 8;  // name length, value length

  static uint32_t Read(std::string_view buf, size_t pos) {
    uint32_t n;
    std::memcpy(&n, buf.data() + pos, 4);
    return n;
  }
  void Write(size_t pos, uint32_t n) { std::memcpy(buf_.data() + pos, &n, 4); }
  static value_type Entry(std::string_view buf, size_t pos) {
    uint32_t klen = Read(buf, pos), vlen = Read(buf, pos + 4);
    return {buf.substr(pos + kHeader, klen), buf.substr(pos + kHeader + klen, vlen)};
  }
  static size_t Next(std::string_view buf, size_t pos) {
    return pos + kHeader + Read(buf, pos) + Read(buf, pos + 4);
  }
  // a < b, deciding most pairs of names at their first byte.
  static bool Below(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0]) {
      return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    }
    return a < b;
  }
  // The offset of the first entry whose name is not below key.
  size_t Locate(std::string_view key) const {
    size_t pos = 0;
    while (pos < buf_.size() && Below(Entry(buf_, pos).first, key)) pos = Next(buf_, pos);
    return pos;
  }
  bool Aliases(std::string_view s) const {
    return !s.empty() && s.data() >= buf_.data() && s.data() < buf_.data() + buf_.size();
  }

  std::string buf_;
  uint32_t count_ = 0;
};

}  // namespace library::rawk
