// The readable debug form of management replies and their records, shown by the command line when a
// server answers with a reply it did not expect: `Failed { reason: "..." }`, `Files([FileInfo { ... }])`,
// `Some(5)`, `None`, `Edit`.
#pragma once

#include <string>
#include <string_view>
#include "corvanta/base/quote.hpp"

#include "corvanta/document/messages/manage_messages.hpp"

namespace corvanta::store {

// A text in double quotes with quotes, backslashes and control characters escaped.
using corvanta::debug_quote;

std::string debug_text(doc::Access access);
std::string debug_text(const doc::FileInfo& v);
std::string debug_text(const doc::FileRow& v);
std::string debug_text(const doc::LinkInfo& v);
std::string debug_text(const doc::NewLink& v);
std::string debug_text(const doc::OwnedFile& v);
std::string debug_text(const doc::TeamFile& v);
std::string debug_text(const doc::ReportInfo& v);
std::string debug_text(const doc::ManageReply& reply);

}  // namespace corvanta::store
