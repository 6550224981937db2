// The roads that other parts of the program fill in. Until the store's management requests and the
// management client are linked in, a request that needs one fails with a plain explanation instead of
// pretending to succeed.
#include "corvanta/server/manage_hooks.hpp"

namespace corvanta::server {

Result<doc::ManageReply, std::string> manage_directly(store::Store&, const doc::ManageRequest&) {
    return Err{std::string("this build can't run management requests on the data directory")};
}

Result<std::vector<doc::ManageReply>, std::string> remote_manage(const ServerAddress& address,
                                                                 const std::string&,
                                                                 const std::vector<doc::ManageRequest>&,
                                                                 const live::HostingLimits&) {
    return Err{"no answer from " + address.host + ": this build has no management client"};
}

Result<doc::DirectoryReply, std::string> remote_directory(const ServerAddress& address, const std::string&,
                                                          const doc::DirectoryRequest&,
                                                          const live::HostingLimits&) {
    return Err{"no answer from " + address.host + ": this build has no management client"};
}

}  // namespace corvanta::server
