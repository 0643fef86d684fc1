#pragma once
// A point service announces its points' values to the whole site: an UnAck "Events"
// without a destination on its second session (version 1, the point's id, the event bits,
// the value). The central service turns each into an event line.
#include <jansson.h>

#include "dide/message.hpp"

namespace kivoctl {

// {"event":"point","id":UUID text,"value":TYPE(value) text,"events":N} for such a message,
// null for any other or a malformed one.
json_t* PointEvent_FromMessage(const ComMessage* m);

}  // namespace kivoctl
