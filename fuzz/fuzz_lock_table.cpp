// The system's tables read to learn which process holds the data directory (file locks) and which holds
// the server's end of a connection (TCP sockets).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvanta/store/store.hpp"
#include "target.hpp"

CORVANTA_FUZZ_TARGET(data, size) {
    const std::string_view table(reinterpret_cast<const char*>(data), size);
    (void)corvanta::store::flock_holder(table, corvanta::store::FileKey{0xfe, 0, 10953566});
    (void)corvanta::store::flock_holder(table, corvanta::store::FileKey{});
    (void)corvanta::store::tcp_socket_inode(table, "0100007F:1F90", "0100007F:D2A4");
    (void)corvanta::store::tcp_socket_inode(table, "", "");
    return 0;
}
