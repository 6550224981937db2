// An in-memory ByteStream for the WebSocket tests: reads come from a given input in chunks of at most
// `chunk` bytes; writes are collected.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "corvanta/net/stream/stream.hpp"

namespace corvanta::net::testing {

class MemoryStream : public ByteStream {
  public:
    explicit MemoryStream(Bytes input, std::size_t chunk = 7) : in_(std::move(input)), chunk_(chunk) {}
    explicit MemoryStream(std::string_view input, std::size_t chunk = 7)
        : in_(input.begin(), input.end()), chunk_(chunk) {}

    IoResult<std::size_t> read(std::span<uint8_t> out) override {
        const std::size_t n = std::min({out.size(), chunk_, in_.size() - pos_});
        std::memcpy(out.data(), in_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    IoResult<void> write(ByteSpan bytes) override {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        ++writes_;
        return {};
    }
    const Bytes& written() const { return out_; }
    std::string written_text() const { return std::string(out_.begin(), out_.end()); }
    std::size_t writes() const { return writes_; }
    std::size_t consumed() const { return pos_; }

  private:
    Bytes in_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
    Bytes out_;
    std::size_t writes_ = 0;
};

}  // namespace corvanta::net::testing
