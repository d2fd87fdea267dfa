// xPL-store
#include "xPL_priv.h"
