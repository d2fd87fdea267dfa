// xPL-config
#include "xPL_priv.h"
