// Compiled only by the target check: instantiates ce.h and mmio.h in target
// mode, where ce.h's layout assertions hold the structures to the 32-bit ABI
// of the module.
#include "ce.h"
#include "mmio.h"
