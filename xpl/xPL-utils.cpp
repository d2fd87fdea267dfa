// xPL-utils
#include "xPL_priv.h"
