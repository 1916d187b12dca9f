// Delivering a finished file: it is written under a temporary name of our own in the folder it
// goes to (created exclusively, never through a link), flushed to disk, and only then given its
// name. It never opens, truncates or removes a file it did not create.
#pragma once

#include "beyond.h"

// tfcreate and tfdeliver: beyond.h.
