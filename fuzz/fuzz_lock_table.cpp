// The system's table of file locks, read to learn which process holds the data directory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvanta/store/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view table(reinterpret_cast<const char*>(data), size);
    (void)corvanta::store::flock_holder(table, corvanta::store::FileKey{0xfe, 0, 10953566});
    (void)corvanta::store::flock_holder(table, corvanta::store::FileKey{});
    return 0;
}
