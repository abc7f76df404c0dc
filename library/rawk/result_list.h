// The result list of a run: its rows, packed.
//
// A run may append a row per line of a large output, and most rows of one list share their
// names. The list keeps every name once, and every set of names its rows use once; a row is the
// number of its name set followed by its values (each a length and the bytes), all as varints
// and bytes in blocks that are filled one after another. A row costs its values and a byte or
// two per value, appending never moves what is stored, and a large list grows by blocks rather
// than by copying itself into a buffer twice its size.
//
// It reads like a vector of rows: size, empty, iteration and operator[] give `Row` views, which
// read like the map they were made from (Get / operator[], contains, iteration in name order as
// (name, value) pairs) and compare with each other and with a ResultRow. Views stay valid until
// the list is next changed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/format/format.h"
#include "library/rawk/result_row.h"

namespace library::rawk {

namespace detail {

// Writes n at p as a varint; answers the byte after it.
inline char* PutVarint(char* p, uint64_t n) {
  for (; n >= 0x80; n >>= 7) *p++ = static_cast<char>((n & 0x7f) | 0x80);
  *p++ = static_cast<char>(n);
  return p;
}
inline size_t VarintSize(uint64_t n) {
  size_t len = 1;
  for (; n >= 0x80; n >>= 7) ++len;
  return len;
}
// Reads the varint at p (written by PutVarint) and moves p past it.
inline uint64_t GetVarint(const char*& p) {
  uint64_t n = 0;
  for (int shift = 0;; shift += 7) {
    auto b = static_cast<unsigned char>(*p++);
    n |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return n;
  }
}

}  // namespace detail

class ResultList {
 public:
  // One row of the list, read in place.
  class Row {
   public:
    using value_type = std::pair<std::string_view, std::string_view>;

    class const_iterator : public detail::ForwardIter<const_iterator, value_type> {
     public:
      using ForwardIter::operator++;
      const_iterator() = default;
      value_type operator*() const {
        const char* p = at_;
        const size_t len = detail::GetVarint(p);
        return {(*names_)[*id_], std::string_view(p, len)};
      }
      const_iterator& operator++() {
        const size_t len = detail::GetVarint(at_);
        at_ += len;
        ++id_;
        return *this;
      }
      friend bool operator==(const const_iterator& a, const const_iterator& b) {
        return a.id_ == b.id_;
      }

     private:
      friend class Row;
      const_iterator(const std::vector<std::string>* names, const uint32_t* id, const char* at)
          : names_(names), id_(id), at_(at) {}
      const std::vector<std::string>* names_ = nullptr;
      const uint32_t* id_ = nullptr;  // name number of the entry at at_
      const char* at_ = nullptr;      // its value's length
    };
    using iterator = const_iterator;

    const_iterator begin() const { return {names_, ids_, values_}; }
    const_iterator end() const { return {names_, ids_ + count_, nullptr}; }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // The value under key; the empty text when there is none.
    std::string_view Get(std::string_view key) const {
      for (const auto [k, v] : *this) {
        if (k == key) return v;
      }
      return {};
    }
    std::string_view operator[](std::string_view key) const { return Get(key); }
    bool contains(std::string_view key) const {
      for (const auto [k, v] : *this) {
        if (k == key) return true;
      }
      return false;
    }
    size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }

    friend bool operator==(const Row& a, const Row& b) { return detail::SameEntries(a, b); }
    friend bool operator==(const Row& a, const ResultRow& b) { return detail::SameEntries(a, b); }

    void FormatTo(format::State& st) const { detail::FormatEntries(st, *this); }

   private:
    friend class ResultList;
    Row(const std::vector<std::string>* names, const uint32_t* ids, uint32_t count,
        const char* values)
        : names_(names), ids_(ids), count_(count), values_(values) {}
    const std::vector<std::string>* names_;
    const uint32_t* ids_;
    uint32_t count_;
    const char* values_;
  };

  class const_iterator : public detail::ForwardIter<const_iterator, Row> {
   public:
    using ForwardIter::operator++;
    const_iterator() = default;
    Row operator*() const { return list_->RowAt(block_, offset_); }
    const_iterator& operator++() {
      list_->Skip(block_, offset_);
      return *this;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.block_ == b.block_ && a.offset_ == b.offset_;
    }

   private:
    friend class ResultList;
    const_iterator(const ResultList* list, size_t block, size_t offset)
        : list_(list), block_(block), offset_(offset) {}
    const ResultList* list_ = nullptr;
    size_t block_ = 0, offset_ = 0;
  };
  using iterator = const_iterator;
  using value_type = Row;

  ResultList() = default;
  ResultList(std::initializer_list<ResultRow> rows) {
    for (const auto& row : rows) push_back(row);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return {this, 0, 0}; }
  const_iterator end() const { return {this, blocks_.size(), 0}; }
  Row operator[](size_t i) const {
    const Mark& m = marks_[i / kMarkStep];
    size_t block = m.block, offset = m.offset;
    for (size_t n = i % kMarkStep; n > 0; --n) Skip(block, offset);
    return RowAt(block, offset);
  }

  // Appends a copy of row (an empty row too, as a row without values).
  void push_back(const ResultRow& row) {
    const uint32_t shape = ShapeOf(row);
    size_t need = detail::VarintSize(shape);
    for (const auto& [k, v] : row) need += detail::VarintSize(v.size()) + v.size();
    std::string& block = BlockFor(need);
    const size_t at = block.size();
    if (size_ % kMarkStep == 0) marks_.push_back({blocks_.size() - 1, at});
    block.resize_and_overwrite(at + need, [&](char* p, size_t n) {
      p = detail::PutVarint(p + at, shape);
      for (const auto& [k, v] : row)
        p = std::copy(v.begin(), v.end(), detail::PutVarint(p, v.size()));
      return n;
    });
    ++size_;
  }

  // Keeps the first n rows (n at most size()).
  void truncate(size_t n) {
    if (n >= size_) return;
    if (n == 0) return clear();
    const Mark& m = marks_[n / kMarkStep];
    size_t block = m.block, offset = m.offset;
    for (size_t k = n % kMarkStep; k > 0; --k) Skip(block, offset);
    blocks_.resize(block + (offset > 0 ? 1 : 0));
    if (offset > 0) blocks_.back().resize(offset);
    marks_.resize((n + kMarkStep - 1) / kMarkStep);
    size_ = n;
  }
  void clear() {
    blocks_.clear();
    marks_.clear();
    size_ = 0;
  }
  // Gives back the room the last block holds and does not use.
  void shrink_to_fit() {
    if (!blocks_.empty()) blocks_.back().shrink_to_fit();
    marks_.shrink_to_fit();
  }

  friend bool operator==(const ResultList& a, const ResultList& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

  // Printed as Go prints a list of maps: "[map[...] map[...]]".
  void FormatTo(format::State& st) const {
    st.Write('[');
    bool first = true;
    for (const Row row : *this) {
      if (!first) st.Write(' ');
      first = false;
      row.FormatTo(st);
    }
    st.Write(']');
  }

 private:
  static constexpr size_t kMarkStep = 16;     // rows between two marks
  static constexpr size_t kFirstBlock = 256;  // bytes
  static constexpr size_t kBlock = 64 << 10;  // the size blocks grow to
  struct Mark {
    size_t block, offset;  // where a row starts
  };
  struct Shape {
    uint32_t first, count;  // in shape_names_
  };

  Row RowAt(size_t block, size_t offset) const {
    const char* p = blocks_[block].data() + offset;
    const Shape& s = shapes_[detail::GetVarint(p)];
    return {&names_, shape_names_.data() + s.first, s.count, p};
  }
  void Skip(size_t& block, size_t& offset) const {
    const char* start = blocks_[block].data();
    const char* p = start + offset;
    const Shape& s = shapes_[detail::GetVarint(p)];
    for (uint32_t i = 0; i < s.count; ++i) p += detail::GetVarint(p);  // the length, then the bytes
    offset = static_cast<size_t>(p - start);
    if (offset == blocks_[block].size()) {
      ++block;
      offset = 0;
    }
  }
  // A block with room for need more bytes: the last one, or a new one.
  std::string& BlockFor(size_t need) {
    if (!blocks_.empty() && blocks_.back().capacity() - blocks_.back().size() >= need) {
      return blocks_.back();
    }
    size_t size = blocks_.empty() ? kFirstBlock : std::min(blocks_.back().capacity() * 2, kBlock);
    blocks_.emplace_back().reserve(std::max(size, need));
    return blocks_.back();
  }

  uint32_t NameId(std::string_view name) {
    auto it = name_ids_.find(name);
    if (it != name_ids_.end()) return it->second;
    const auto id = static_cast<uint32_t>(names_.size());
    names_.emplace_back(name);
    name_ids_.emplace(names_.back(), id);
    return id;
  }
  // The number of the set of names of row (in name order), added when new.
  uint32_t ShapeOf(const ResultRow& row) {
    if (last_shape_ < shapes_.size() && Fits(shapes_[last_shape_], row)) return last_shape_;
    std::vector<uint32_t> ids;
    ids.reserve(row.size());
    for (const auto& [k, v] : row) ids.push_back(NameId(k));
    auto it = shape_ids_.find(ids);
    if (it == shape_ids_.end()) {
      const auto first = static_cast<uint32_t>(shape_names_.size());
      shape_names_.insert(shape_names_.end(), ids.begin(), ids.end());
      shapes_.push_back({first, static_cast<uint32_t>(ids.size())});
      it = shape_ids_.emplace(std::move(ids), static_cast<uint32_t>(shapes_.size() - 1)).first;
    }
    last_shape_ = it->second;
    return last_shape_;
  }
  bool Fits(const Shape& s, const ResultRow& row) const {
    if (s.count != row.size()) return false;
    const uint32_t* id = shape_names_.data() + s.first;
    for (const auto& [k, v] : row) {
      if (std::string_view(names_[*id++]) != k) return false;
    }
    return true;
  }

  std::vector<std::string> blocks_;  // rows, one after another; no row spans two blocks
  std::vector<Mark> marks_;          // where rows 0, kMarkStep, 2 * kMarkStep ... start
  size_t size_ = 0;
  std::vector<std::string> names_;
  std::map<std::string, uint32_t, std::less<>> name_ids_;
  std::vector<uint32_t> shape_names_;  // the name numbers of each set, one set after another
  std::vector<Shape> shapes_;
  std::map<std::vector<uint32_t>, uint32_t> shape_ids_;
  uint32_t last_shape_ = UINT32_MAX;
};

}  // namespace library::rawk
