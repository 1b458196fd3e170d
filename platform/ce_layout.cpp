// Compiled only by the target check: instantiates ce.h in target mode, where
// its layout assertions hold the structures to the 32-bit ABI of the module.
#include "ce.h"
