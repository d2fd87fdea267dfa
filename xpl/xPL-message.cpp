// xPL-message
#include "xPL_priv.h"
