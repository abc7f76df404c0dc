// One row of a run's result list: a small map of name to text.
//
// A run may make one row per line of a large output, so a row keeps all its names and values
// in one packed buffer (one allocation, a few bytes of overhead per entry) in name order. It
// reads like a map whose values are views: Get / operator[] (the empty text when absent),
// contains, count, find, iteration in name order as (name, value) pairs, comparison.
// Views stay valid until the row is next changed.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "library/format/format.h"

namespace library::rawk {

class ResultRow {
 public:
  using key_type = std::string_view;
  using mapped_type = std::string_view;
  using value_type = std::pair<std::string_view, std::string_view>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ResultRow::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    using pointer = void;

    const_iterator() = default;
    value_type operator*() const { return Entry(buf_, pos_); }
    const_iterator& operator++() {
      pos_ = Next(buf_, pos_);
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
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
    char header[kHeader];
    auto kl = static_cast<uint32_t>(key.size()), vl = static_cast<uint32_t>(value.size());
    std::memcpy(header, &kl, 4);
    std::memcpy(header + 4, &vl, 4);
    std::string entry;
    if (pos == buf_.size()) {
      buf_.append(header, kHeader).append(key).append(value);
    } else {
      entry.append(header, kHeader).append(key).append(value);
      buf_.insert(pos, entry);
    }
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
  void FormatTo(format::State& st) const {
    st.Write("map[");
    bool first = true;
    for (const auto& [k, v] : *this) {
      if (!first) st.Write(' ');
      first = false;
      format::FormatValue(st, k);
      st.Write(':');
      format::FormatValue(st, v);
    }
    st.Write(']');
  }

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
  // The offset of the first entry whose name is not below key.
  size_t Locate(std::string_view key) const {
    size_t pos = 0;
    while (pos < buf_.size() && Entry(buf_, pos).first < key) pos = Next(buf_, pos);
    return pos;
  }
  bool Aliases(std::string_view s) const {
    return !s.empty() && s.data() >= buf_.data() && s.data() < buf_.data() + buf_.size();
  }

  std::string buf_;
  uint32_t count_ = 0;
};

}  // namespace library::rawk
