// xPL-listeners
#include "xPL_priv.h"
