// xPL-io
#include "xPL_priv.h"
