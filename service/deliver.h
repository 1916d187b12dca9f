// Delivering a finished file: it is written under a temporary name of our own in the folder it
// goes to (created exclusively, never through a link), flushed to disk, and only then given its
// name. It never opens, truncates or removes a file it did not create.
#pragma once

#include "beyond.h"

#include <string>

namespace service {

// tfcreate and tfdeliver: beyond.h.

// Checks, before anything is shown, that the application file can be delivered where it goes:
// the spool (a file made there and linked, or moved without replacing, then removed again) or
// the current folder (this user may create a file in it). Empty, or the one line that says what
// the folder lacks, naming it.
std::string checkDelivery();

// The folder the application file goes to, as messages show it: the spool, or the current
// folder's full path.
std::string deliveryFolder();

}  // namespace service
