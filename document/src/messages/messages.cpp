// The equality of the message enumerations, compiled once.
#include "corvanta/document/messages/messages.hpp"
#include "corvanta/document/messages/library_messages.hpp"
#include "corvanta/document/messages/manage_messages.hpp"

namespace corvanta::doc {

// Gives each message variant, from the client and server messages to the request and reply pairs
// for managing, libraries and directories, its equality through one macro line per type.
CV_MESSAGE_VARIANT_EQ(ClientMessage)
CV_MESSAGE_VARIANT_EQ(DocContent)
CV_MESSAGE_VARIANT_EQ(ServerMessage)
CV_MESSAGE_VARIANT_EQ(ManageRequest)
CV_MESSAGE_VARIANT_EQ(ManageReply)
CV_MESSAGE_VARIANT_EQ(LibraryRequest)
CV_MESSAGE_VARIANT_EQ(LibraryReply)
CV_MESSAGE_VARIANT_EQ(DirectoryRequest)
CV_MESSAGE_VARIANT_EQ(DirectoryReply)

}  // namespace corvanta::doc
