// Cuts one fuzz input into the fields a target needs: small numbers and flags from single
// bytes, texts led by a length byte, and the rest. A field past the end of the input is zero
// or empty, so that every input, however short, is used whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tools::fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}
  explicit Input(std::string_view data) : rest_(data) {}

  std::uint8_t Byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  bool Flag() { return (Byte() & 1) != 0; }
  // A number from 0 to n - 1 (n > 0).
  std::size_t Below(std::size_t n) { return Byte() % n; }
  // A signed number in -128..127, for indexes and positions that may be out of range.
  std::int64_t Small() { return static_cast<std::int8_t>(Byte()); }
  // A text of up to 255 bytes, its length in the byte before it.
  std::string Text() {
    const std::size_t n = Byte();
    const std::string_view t = rest_.substr(0, n);
    rest_.remove_prefix(t.size());
    return std::string(t);
  }
  // What is left.
  std::string_view Rest() {
    const std::string_view r = rest_;
    rest_ = {};
    return r;
  }
  bool Empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Writes the fields that Input reads, for seed inputs made in code.
class InputWriter {
 public:
  InputWriter& Byte(std::uint8_t b) {
    out_ += static_cast<char>(b);
    return *this;
  }
  InputWriter& Flag(bool on) { return Byte(on ? 1 : 0); }
  InputWriter& Small(std::int64_t v) { return Byte(static_cast<std::uint8_t>(v)); }
  // Texts longer than 255 bytes are cut.
  InputWriter& Text(std::string_view t) {
    t = t.substr(0, 255);
    Byte(static_cast<std::uint8_t>(t.size()));
    out_ += t;
    return *this;
  }
  std::string Rest(std::string_view t) { return out_ + std::string(t); }

 private:
  std::string out_;
};

}  // namespace tools::fuzz
