// The equality of a connection's session kind, compiled once.
#include "corvanta/live/conn/admission.hpp"

namespace corvanta::live::conn {

CV_MESSAGE_VARIANT_EQ(SessionKind)

}  // namespace corvanta::live::conn
